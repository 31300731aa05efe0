#pragma once
// A small INI reader/writer with the semantics of the Windows profile API:
// section and key names ignore case, a missing file, section or key reads as the default,
// text values keep at most their first 1023 bytes, integers are an optional sign and
// digits (anything after them ignored, no digits = 0), and a write keeps the rest of the
// file, its comments and its order. A UTF-8 byte-order mark at the start of the file (a
// Windows editor's) is skipped when reading and kept when writing.

#include <string>

std::string IniGetString(const std::string& path, const std::string& section, const std::string& key,
                         const std::string& def);
int IniGetInt(const std::string& path, const std::string& section, const std::string& key, int def);
// Creates the file or section when missing; false when the file cannot be written.
bool IniWriteString(const std::string& path, const std::string& section, const std::string& key,
                    const std::string& value);
// The integer rule on its own (exposed for tests).
int IniParseInt(const std::string& text);
