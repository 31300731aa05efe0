/*
 * Turns a small text file into a checked pair of 16-byte values. Loading vets the file and reads
 * it in one go, then hands the text to the parser, which goes line by line and decodes each value.
 * The caller's result is cleared first and filled only after both values have passed, so a failure
 * leaves it not valid. Error texts give a line number or a known name, not the value.
 */
#include "backend/MessageKey.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sys/stat.h>

#include "shell/text/TextConv.h"

namespace {

constexpr size_t kKeyBytes = 16;
constexpr size_t kMaxKeyFileSize = 4096;

std::string Trim(const std::string& s)
{
    const char* blanks = " \t\r";
    const size_t b = s.find_first_not_of(blanks);
    if (b == std::string::npos)
        return std::string();
    const size_t e = s.find_last_not_of(blanks);
    return s.substr(b, e - b + 1);
}

// Returns 0 to 15, or -1 for a character that is no hexadecimal digit; DecodeValue relies on the
// negative value.
int HexDigit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// 32 hexadecimal digits or exactly 16 plain characters → 16 raw bytes.
bool DecodeValue(const std::string& value, std::string& bytes)
{
    // Length alone decides the form: 16 hexadecimal digits are taken as 16 plain characters, not
    // as 8 bytes.
    if (value.size() == kKeyBytes) {
        bytes = value;
        return true;
    }
    if (value.size() != 2 * kKeyBytes)
        return false;
    std::string out;
    for (size_t i = 0; i < value.size(); i += 2) {
        const int hi = HexDigit(value[i]), lo = HexDigit(value[i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        // "4f" gives hi = 4 and lo = 15, so the byte is 4 * 16 + 15 = 79.
        out.push_back(static_cast<char>((hi << 4) | lo));
    }
    bytes = std::move(out);
    return true;
}

}  // namespace

bool ParseMessageKey(const std::string& text, MessageKey& out, std::string& error)
{
    out = MessageKey();
    if (text.size() > kMaxKeyFileSize) {
        error = "file too large";
        return false;
    }
    bool haveKey = false, haveIv = false;
    MessageKey k;
    // Windows Notepad starts the file with a UTF-8 byte-order mark.
    size_t pos = HasUtf8Bom(text) ? 3 : 0;
    int lineNo = 0;
    // When the text ends in a newline, pos equals the size once more; substr allows that and
    // yields an empty line, which is skipped. The next pos is size + 1 and ends the loop.
    while (pos <= text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos)
            nl = text.size();
        const std::string line = Trim(text.substr(pos, nl - pos));
        pos = nl + 1;
        ++lineNo;
        if (line.empty() || line[0] == '#')
            continue;
        // Only the first '=' separates, so a plain 16-character value may itself contain one.
        const size_t eq = line.find('=');
        if (eq == std::string::npos) {
            error = "line " + std::to_string(lineNo) + ": no '='";
            return false;
        }
        const std::string name = Trim(line.substr(0, eq));
        const std::string value = Trim(line.substr(eq + 1));
        bool* seen = nullptr;
        std::string* dest = nullptr;
        if (name == "key") {
            seen = &haveKey;
            dest = &k.key;
        } else if (name == "iv") {
            seen = &haveIv;
            dest = &k.iv;
        } else {
            error = "line " + std::to_string(lineNo) + ": unknown name";
            return false;
        }
        if (*seen) {
            error = "line " + std::to_string(lineNo) + ": '" + name + "' given twice";
            return false;
        }
        if (!DecodeValue(value, *dest)) {
            error = "line " + std::to_string(lineNo) + ": '" + name +
                    "' must be 32 hexadecimal digits or 16 characters";
            return false;
        }
        *seen = true;
    }
    if (!haveKey || !haveIv) {
        error = !haveKey ? "no 'key=' line" : "no 'iv=' line";
        return false;
    }
    k.valid = true;
    out = std::move(k);
    return true;
}

bool LoadMessageKey(const std::string& path, MessageKey& out, std::string& error)
{
    out = MessageKey();
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        error = std::string("cannot open: ") + std::strerror(errno);
        return false;
    }
    // Checked before the open, because opening a named pipe could block until a writer comes.
    if (!S_ISREG(st.st_mode)) {
        error = "not a regular file";
        return false;
    }
    if (st.st_size > static_cast<off_t>(kMaxKeyFileSize)) {
        error = "file too large";
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = std::string("cannot open: ") + std::strerror(errno);
        return false;
    }
    std::string text;
    // One byte more than the limit: a file that grew after the stat call fills it to 4097 bytes,
    // and ParseMessageKey refuses that size.
    char buf[kMaxKeyFileSize + 1];
    in.read(buf, sizeof(buf));
    text.assign(buf, static_cast<size_t>(in.gcount()));
    // A file shorter than the buffer sets eofbit and failbit, which is the normal case here; only
    // badbit means a read error.
    if (in.bad()) {
        error = "read error";
        return false;
    }
    return ParseMessageKey(text, out, error);
}
