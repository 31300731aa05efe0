#include "shell/settings/IniFile.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <strings.h>
#include <unistd.h>
#include <vector>

#include "shell/text/TextConv.h"

namespace {

constexpr size_t kMaxValue = 1023;
constexpr size_t kMaxFile = 16 * 1024 * 1024;

std::string Trim(const std::string& s)
{
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r'))
        ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r'))
        --e;
    return s.substr(b, e - b);
}

// The file's lines; a UTF-8 byte-order mark at its start is not part of the first line
// (`bom` says whether there was one). A file a Windows installation wrote in GBK is read in
// UTF-8 as a whole (DecodeWindowsFile; `origin` says how it was read).
bool ReadLines(const std::string& path, std::vector<std::string>& lines, bool* bom = nullptr,
               TextOrigin* origin = nullptr)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::string content;
    char buf[8192];
    while (in.read(buf, sizeof(buf)) || in.gcount() > 0) {
        content.append(buf, static_cast<size_t>(in.gcount()));
        if (content.size() > kMaxFile)
            break;
    }
    const bool hadBom = StripUtf8Bom(content);
    if (bom != nullptr)
        *bom = hadBom;
    const TextOrigin read = DecodeWindowsFile(content);
    if (origin != nullptr)
        *origin = read;
    std::string line;
    std::istringstream ss(content);
    while (std::getline(ss, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(line);
    }
    return true;
}

// The section name of a "[name]" line, or false.
bool SectionOf(const std::string& line, std::string& name)
{
    std::string t = Trim(line);
    if (t.size() < 2 || t.front() != '[')
        return false;
    size_t close = t.find(']');
    if (close == std::string::npos)
        return false;
    name = Trim(t.substr(1, close - 1));
    return true;
}

// Key and value of a "key=value" line, or false (comments, blank lines).
bool KeyValueOf(const std::string& line, std::string& key, std::string& value)
{
    std::string t = Trim(line);
    if (t.empty() || t[0] == ';' || t[0] == '#')
        return false;
    size_t eq = t.find('=');
    if (eq == std::string::npos)
        return false;
    key = Trim(t.substr(0, eq));
    value = Trim(t.substr(eq + 1));
    if (value.size() >= 2 && ((value.front() == '"' && value.back() == '"') ||
                              (value.front() == '\'' && value.back() == '\'')))
        value = value.substr(1, value.size() - 2);
    return !key.empty();
}

bool SameName(const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) == 0; }

}  // namespace

std::string IniGetString(const std::string& path, const std::string& section, const std::string& key,
                         const std::string& def)
{
    std::vector<std::string> lines;
    std::string result = def;
    if (ReadLines(path, lines)) {
        bool inSection = false;
        for (const auto& line : lines) {
            std::string name, k, v;
            if (SectionOf(line, name)) {
                inSection = SameName(name, section);
                continue;
            }
            if (inSection && KeyValueOf(line, k, v) && SameName(k, key)) {
                result = v;
                break;
            }
        }
    }
    if (result.size() > kMaxValue)
        result.resize(kMaxValue);
    return result;
}

TextOrigin IniFileReading(const std::string& path)
{
    std::vector<std::string> lines;
    TextOrigin origin = TextOrigin::AsIs;
    ReadLines(path, lines, nullptr, &origin);
    return origin;
}

int IniParseInt(const std::string& text)
{
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
        ++i;
    bool neg = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        neg = text[i] == '-';
        ++i;
    }
    long long v = 0;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        v = v * 10 + (text[i] - '0');
        if (v > static_cast<long long>(INT_MAX) + 1)
            v = static_cast<long long>(INT_MAX) + 1;  // saturate, never overflow
    }
    if (neg)
        v = -v;
    if (v > INT_MAX)
        v = INT_MAX;
    if (v < INT_MIN)
        v = INT_MIN;
    return static_cast<int>(v);
}

int IniGetInt(const std::string& path, const std::string& section, const std::string& key, int def)
{
    const std::string marker = "\x01missing";
    std::string text = IniGetString(path, section, key, marker);
    if (text == marker)
        return def;
    return IniParseInt(text);
}

bool IniWriteString(const std::string& path, const std::string& section, const std::string& key,
                    const std::string& value)
{
    std::vector<std::string> lines;
    bool bom = false;
    TextOrigin origin = TextOrigin::AsIs;
    ReadLines(path, lines, &bom, &origin);
    const std::string newLine = key + "=" + value;
    bool inSection = false, done = false;
    long sectionEnd = -1;  // index after the last non-blank line of the section
    for (size_t i = 0; i < lines.size() && !done; ++i) {
        std::string name, k, v;
        if (SectionOf(lines[i], name)) {
            if (inSection)
                break;
            inSection = SameName(name, section);
            if (inSection)
                sectionEnd = static_cast<long>(i) + 1;
            continue;
        }
        if (!inSection)
            continue;
        if (KeyValueOf(lines[i], k, v) && SameName(k, key)) {
            lines[i] = newLine;
            done = true;
        } else if (!Trim(lines[i]).empty()) {
            sectionEnd = static_cast<long>(i) + 1;
        }
    }
    if (!done) {
        if (sectionEnd >= 0) {
            lines.insert(lines.begin() + sectionEnd, newLine);
        } else {
            lines.push_back("[" + section + "]");
            lines.push_back(newLine);
        }
    }
    std::string content;
    for (const auto& l : lines)
        content += l + "\r\n";
    // A file in GBK stays in GBK (the value too, as the Windows program wrote it); one whose
    // new value has no GBK form is written in UTF-8 throughout, never in two code pages.
    if (origin == TextOrigin::Gbk) {
        std::string gbk;
        if (ConvertCharsetStrict(content, "UTF-8", "CP936", gbk))
            content = std::move(gbk);
    }
    // A file from a Windows editor keeps its byte-order mark.
    if (bom)
        content.insert(0, "\xEF\xBB\xBF");
    // Write beside the file and rename, so a failed write never leaves half a file.
    const std::string tmp = path + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out)
            return false;
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
        out.flush();
        if (!out) {
            out.close();
            ::unlink(tmp.c_str());
            return false;
        }
    }
    if (std::rename(tmp.c_str(), path.c_str()) != 0) {
        ::unlink(tmp.c_str());
        return false;
    }
    return true;
}
