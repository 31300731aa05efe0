#pragma once
// Conversions between the text encodings that meet in the program.
//
// The "system ANSI/OEM code page" is the locale's charset (nl_langinfo(CODESET) after
// setlocale(LC_CTYPE, "")), except that the plain C/POSIX locale (ASCII) counts as UTF-8.
// Wide strings are wchar_t (UTF-32 on Linux). Every function takes its input up to the
// first zero byte (or character); invalid input becomes replacement characters, never an
// error. Each function has a twin with an explicit charset for the narrow side.

#include <string>
#include <vector>

// The charset that stands for the system ANSI and OEM code pages (e.g. "UTF-8", "GBK").
std::string SystemCharset();
bool SystemCharsetIsUtf8();
// Tests and tools may pin it; an empty name goes back to the locale's.
void SetSystemCharsetOverride(const std::string& charset);

std::wstring AnsiToWide(const std::string& text);
std::string WideToAnsi(const std::wstring& text);
std::string AnsiToUtf8(const std::string& text);
std::wstring Utf8ToWide(const std::string& text);
std::string WideToOem(const std::wstring& text);
std::string Utf8ToOem(const std::string& text);

// Explicit-charset forms ("CP936", "GBK", "UTF-8", ...).
std::wstring NarrowToWide(const std::string& text, const std::string& charset);
std::string WideToNarrow(const std::wstring& text, const std::string& charset);
std::string ConvertCharset(const std::string& text, const std::string& from, const std::string& to);

// The UTF-8 byte-order mark that Windows editors (Notepad) write at the start of a text file.
// Removes it from the start of `text`; true when it was there.
bool StripUtf8Bom(std::string& text);
bool HasUtf8Bom(const std::string& text);

bool IsValidUtf8(const std::string& text);

// A-Z as a-z, every other byte as it is: letter case set aside the same way whatever the
// locale (names, codes and file names compare alike on every system).
constexpr char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
// Whether `text` begins with `prefix` / equals `other`, A-Z and a-z taken as the same letter
// and every other byte compared as it is (AsciiLower).
bool StartsWithIgnoringAsciiCase(const std::string& text, const std::string& prefix);
bool EqualsIgnoringAsciiCase(const std::string& a, const std::string& b);
// The items, `separator` between each two.
std::string JoinText(const std::vector<std::string>& items, const char* separator);
// Converts only when every byte of `text` is valid in `from` and every character exists in
// `to`; false (and `out` untouched) otherwise.
bool ConvertCharsetStrict(const std::string& text, const std::string& from, const std::string& to, std::string& out);

// How a name from a Windows installation's files was read (WindowsText).
enum class TextOrigin {
    AsIs,     // valid in the system's code page (or a system that is not UTF-8): taken as it is
    Gbk,      // read as CP936 (GBK) and converted to UTF-8: not UTF-8 on a UTF-8 system, or
              // part of a file that is read as GBK as a whole (DecodeWindowsFile)
    Neither,  // not UTF-8 and not GBK either: taken as it is (it names no file as written)
};
// A name or value from a file that a Windows installation wrote (catalogue ids and paths,
// INI values): on a system whose code page is UTF-8, bytes that are not valid UTF-8 are read
// as CP936 (GBK, the ANSI code page of the Chinese Windows that wrote them) and converted to
// UTF-8. `origin`, when given, says which rule applied.
std::string WindowsText(const std::string& raw, TextOrigin* origin = nullptr);
// A whole file that a Windows installation wrote (the catalogue, the INI), its byte-order
// mark already skipped, read in one code page: a name whose GBK bytes happen to be valid
// UTF-8 ("缺失" is "ȱʧ" read as UTF-8) is only read right when the file decides. On a system
// whose code page is UTF-8, a text that is not valid UTF-8 but valid CP936 (GBK) from its
// first byte to its last is converted to UTF-8 as a whole (Gbk). A valid UTF-8 text, and any
// text on a system that is not UTF-8, stays as it is (AsIs); so does a text that is neither
// (Neither), whose values are then read one by one by WindowsText.
TextOrigin DecodeWindowsFile(std::string& text);
// The GBK reading of `raw` in UTF-8 (for a name that is valid UTF-8 but may have been written
// in GBK); false when it is not GBK text.
bool GbkReading(const std::string& raw, std::string& out);
