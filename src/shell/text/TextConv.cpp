/*
 * Converts text between the system charset, UTF-8, GBK and wide strings through iconv. The lenient
 * path goes through wide text, cuts at the first zero and puts a replacement where something
 * cannot be converted; the strict path converts in one step and fails as a whole. Windows text
 * takes the strict path, and only after a UTF-8 check has failed. Converters are cached per thread
 * and need no lock, while the charset override is shared by all threads and guarded by its mutex.
 */
#include "shell/text/TextConv.h"

#include <cerrno>
#include <cstring>
#include <iconv.h>
#include <langinfo.h>
#include <map>
#include <mutex>
#include <utility>

namespace {

std::mutex g_charsetMutex;
// Empty means no override: the locale's charset counts.
std::string g_charsetOverride;

// iconv's name for the platform's own wchar_t, so converted bytes can be copied straight into a
// wstring.
const char* kWide = "WCHAR_T";

bool IsUtf8Name(const std::string& cs)
{
    return strcasecmp(cs.c_str(), "UTF-8") == 0 || strcasecmp(cs.c_str(), "UTF8") == 0;
}

// One converter per (from, to) pair and thread: iconv_open is not cheap.
class ConverterCache {
public:
    ~ConverterCache()
    {
        for (auto& kv : cds_)
            if (kv.second != reinterpret_cast<iconv_t>(-1))
                iconv_close(kv.second);
    }
    iconv_t Get(const std::string& from, const std::string& to)
    {
        auto key = std::make_pair(from, to);
        auto it = cds_.find(key);
        if (it != cds_.end()) {
            if (it->second != reinterpret_cast<iconv_t>(-1))
                iconv(it->second, nullptr, nullptr, nullptr, nullptr);  // reset shift state
            return it->second;
        }
        iconv_t cd = iconv_open(to.c_str(), from.c_str());
        // A failed open is stored too: an unknown charset costs one iconv_open per thread, and
        // later calls get the same -1, which the destructor must not close.
        cds_.emplace(key, cd);
        return cd;
    }

private:
    std::map<std::pair<std::string, std::string>, iconv_t> cds_;
};

// A converter carries conversion state, so two threads must not use one at the same time.
thread_local ConverterCache t_cache;

// Converts raw bytes; an invalid input byte or a character the target lacks becomes
// `replacement` (already in the target encoding) and the conversion goes on.
std::string IconvBytes(const char* in, size_t inLen, const std::string& from, const std::string& to,
                       const std::string& replacement, size_t inUnit)
{
    std::string out;
    if (inLen == 0)
        return out;
    iconv_t cd = t_cache.Get(from, to);
    if (cd == reinterpret_cast<iconv_t>(-1))
        return out;  // unknown charset: like a failed size query, an empty result
    // Four bytes per input byte is enough for ASCII in a 4-byte wchar_t; a result that needs more
    // grows in the loop.
    out.resize(inLen * 4 + 16);
    char* src = const_cast<char*>(in);
    size_t srcLeft = inLen;
    size_t used = 0;
    while (srcLeft > 0) {
        // Taken anew each round, because a resize may move the buffer.
        char* dst = &out[used];
        size_t dstLeft = out.size() - used;
        size_t r = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
        used = out.size() - dstLeft;
        if (r != static_cast<size_t>(-1))
            break;
        // iconv has already advanced src, and used covers what was written, so the next round goes
        // on from there.
        if (errno == E2BIG) {
            out.resize(out.size() * 2);
            continue;
        }
        // EILSEQ or EINVAL: replace one input unit and go on.
        if (out.size() - used < replacement.size() + 16)
            out.resize(out.size() * 2 + replacement.size());
        std::memcpy(&out[used], replacement.data(), replacement.size());
        used += replacement.size();
        // Narrow text is skipped byte by byte, wide text by whole characters. A UTF-8 text cut off
        // after E4 B8 thus ends in two replacements, one per byte.
        size_t skip = inUnit < srcLeft ? inUnit : srcLeft;
        src += skip;
        srcLeft -= skip;
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
    // Flush any shift state.
    char* dst = &out[used];
    size_t dstLeft = out.size() - used;
    iconv(cd, nullptr, nullptr, &dst, &dstLeft);
    used = out.size() - dstLeft;
    out.resize(used);
    return out;
}

std::string CutAtZero(const std::string& s)
{
    size_t z = s.find('\0');
    return z == std::string::npos ? s : s.substr(0, z);
}

std::wstring CutAtZero(const std::wstring& s)
{
    size_t z = s.find(L'\0');
    return z == std::wstring::npos ? s : s.substr(0, z);
}

}  // namespace

bool IsValidUtf8(const std::string& s)
{
    const unsigned char* p = reinterpret_cast<const unsigned char*>(s.data());
    size_t n = s.size(), i = 0;
    while (i < n) {
        unsigned char c = p[i];
        if (c < 0x80) { ++i; continue; }
        size_t len;
        uint32_t cp;
        if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; }
        else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; }
        else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; }
        else return false;
        // Tested before the continuation bytes are read, so a character cut off at the end is
        // refused without reading past the text.
        if (i + len > n) return false;
        for (size_t k = 1; k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) return false;
            // E2 82 AC gives 2, then 0x82, then 0x20AC.
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        // Refuses overlong forms (C0 80 would decode to 0), values above the Unicode range and
        // surrogates.
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
            cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += len;
    }
    return true;
}

namespace {

std::string NarrowDefaultChar() { return "?"; }

std::string WideReplacement()
{
    // One wchar_t in the machine's byte order, as IconvBytes wants the replacement already in the
    // target encoding.
    wchar_t r = 0xFFFD;
    return std::string(reinterpret_cast<const char*>(&r), sizeof(r));
}

}  // namespace

std::string SystemCharset()
{
    {
        std::lock_guard<std::mutex> lk(g_charsetMutex);
        if (!g_charsetOverride.empty())
            return g_charsetOverride;
    }
    const char* cs = nl_langinfo(CODESET);
    // The C locale, in force until setlocale is called, reports plain ASCII. UTF-8 contains ASCII,
    // and using it keeps other characters from being replaced.
    if (cs == nullptr || *cs == '\0' || std::strcmp(cs, "ANSI_X3.4-1968") == 0 ||
        strcasecmp(cs, "ASCII") == 0 || strcasecmp(cs, "US-ASCII") == 0)
        return "UTF-8";
    return cs;
}

bool SystemCharsetIsUtf8() { return IsUtf8Name(SystemCharset()); }

void SetSystemCharsetOverride(const std::string& charset)
{
    std::lock_guard<std::mutex> lk(g_charsetMutex);
    // Converters are cached by charset name, so a change here needs no clearing of the caches.
    g_charsetOverride = charset;
}

std::wstring NarrowToWide(const std::string& text, const std::string& charset)
{
    std::string in = CutAtZero(text);
    std::string bytes = IconvBytes(in.data(), in.size(), charset, kWide, WideReplacement(), 1);
    std::wstring out(bytes.size() / sizeof(wchar_t), L'\0');
    if (!out.empty())
        std::memcpy(&out[0], bytes.data(), out.size() * sizeof(wchar_t));
    return CutAtZero(out);
}

std::string WideToNarrow(const std::wstring& text, const std::string& charset)
{
    std::wstring in = CutAtZero(text);
    std::string out = IconvBytes(reinterpret_cast<const char*>(in.data()), in.size() * sizeof(wchar_t), kWide,
                                 charset, NarrowDefaultChar(), sizeof(wchar_t));
    return CutAtZero(out);
}

std::string ConvertCharset(const std::string& text, const std::string& from, const std::string& to)
{
    std::string in = CutAtZero(text);
    // The common case on Linux: both sides UTF-8 and the text already valid.
    if (IsUtf8Name(from) && IsUtf8Name(to) && IsValidUtf8(in))
        return in;
    // Invalid UTF-8 goes this way even when both sides are UTF-8, and its bad bytes come back as
    // U+FFFD. An unknown charset gives an empty text.
    return WideToNarrow(NarrowToWide(in, from), to);
}

std::wstring AnsiToWide(const std::string& text) { return NarrowToWide(text, SystemCharset()); }
std::string WideToAnsi(const std::wstring& text) { return WideToNarrow(text, SystemCharset()); }
std::string AnsiToUtf8(const std::string& text) { return ConvertCharset(text, SystemCharset(), "UTF-8"); }
std::wstring Utf8ToWide(const std::string& text) { return NarrowToWide(text, "UTF-8"); }
std::string WideToOem(const std::wstring& text) { return WideToNarrow(text, SystemCharset()); }
std::string Utf8ToOem(const std::string& text) { return ConvertCharset(text, "UTF-8", SystemCharset()); }

// compare clips the range to the text, so one shorter than three bytes is simply unequal.
bool HasUtf8Bom(const std::string& text) { return text.compare(0, 3, "\xEF\xBB\xBF") == 0; }

bool StripUtf8Bom(std::string& text)
{
    if (!HasUtf8Bom(text))
        return false;
    text.erase(0, 3);
    return true;
}

bool ConvertCharsetStrict(const std::string& text, const std::string& from, const std::string& to, std::string& out)
{
    if (text.empty()) {
        out.clear();
        return true;
    }
    iconv_t cd = t_cache.Get(from, to);
    if (cd == reinterpret_cast<iconv_t>(-1))
        return false;
    // This buffer does not grow: a result that did not fit would count as a failure too.
    std::string result(text.size() * 4 + 16, '\0');
    char* src = const_cast<char*>(text.data());
    size_t srcLeft = text.size();
    char* dst = &result[0];
    size_t dstLeft = result.size();
    // Any invalid, incomplete or unconvertible input fails the whole text (no replacement).
    if (iconv(cd, &src, &srcLeft, &dst, &dstLeft) == static_cast<size_t>(-1) ||
        iconv(cd, nullptr, nullptr, &dst, &dstLeft) == static_cast<size_t>(-1))
        return false;
    result.resize(result.size() - dstLeft);
    // Reached only when the conversion and the flush both succeeded; on failure out keeps its old
    // text.
    out = std::move(result);
    return true;
}

std::string WindowsText(const std::string& raw, TextOrigin* origin)
{
    TextOrigin how = TextOrigin::AsIs;
    std::string text = raw;
    // Valid UTF-8 wins even if GBK could read it too. The bytes D6 D0 are not UTF-8, since D0 is
    // no continuation byte, and become U+4E2D. Under another system charset the text is left
    // alone.
    if (SystemCharsetIsUtf8() && !IsValidUtf8(raw)) {
        std::string converted;
        if (GbkReading(raw, converted)) {
            how = TextOrigin::Gbk;
            text = std::move(converted);
        } else {
            how = TextOrigin::Neither;
        }
    }
    if (origin != nullptr)
        *origin = how;
    return text;
}

TextOrigin DecodeWindowsFile(std::string& text)
{
    if (!SystemCharsetIsUtf8() || IsValidUtf8(text))
        return TextOrigin::AsIs;
    std::string converted;
    // The text is judged as a whole: a single sequence that GBK lacks leaves all of it unchanged.
    if (!GbkReading(text, converted))
        return TextOrigin::Neither;
    text = std::move(converted);
    return TextOrigin::Gbk;
}

// CP936 is the Windows code page for GBK.
bool GbkReading(const std::string& raw, std::string& out) { return ConvertCharsetStrict(raw, "CP936", "UTF-8", out); }

bool StartsWithIgnoringAsciiCase(const std::string& text, const std::string& prefix)
{
    // Keeps the index below inside text; an empty prefix matches any text.
    if (text.size() < prefix.size())
        return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (AsciiLower(text[i]) != AsciiLower(prefix[i]))
            return false;
    return true;
}

bool EqualsIgnoringAsciiCase(const std::string& a, const std::string& b)
{
    // With equal sizes, a matching prefix is the whole text.
    return a.size() == b.size() && StartsWithIgnoringAsciiCase(a, b);
}

std::string JoinText(const std::vector<std::string>& items, const char* separator)
{
    std::string text;
    for (size_t i = 0; i < items.size(); ++i) {
        // Empty items keep their separators: "a", "" and "b" joined with a comma give a,,b.
        if (i > 0)
            text += separator;
        text += items[i];
    }
    return text;
}
