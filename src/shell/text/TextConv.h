#pragma once
// Conversions between the text encodings that meet in the program.
//
// The "system ANSI/OEM code page" is the locale's charset (nl_langinfo(CODESET) after
// setlocale(LC_CTYPE, "")), except that the plain C/POSIX locale (ASCII) counts as UTF-8.
// Wide strings are wchar_t (UTF-32 on Linux). Every function takes its input up to the
// first zero byte (or character); invalid input becomes replacement characters, never an
// error. Each function has a twin with an explicit charset for the narrow side.

#include <string>

// The charset that stands for the system ANSI and OEM code pages (e.g. "UTF-8", "GBK").
std::string SystemCharset();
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
