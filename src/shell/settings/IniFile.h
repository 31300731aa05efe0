#pragma once
// A small INI reader/writer with the semantics of the Windows profile API:
// section and key names ignore case, a missing file, section or key reads as the default,
// text values keep at most their first 1023 bytes, integers are an optional sign and
// digits (anything after them ignored, no digits = 0), and a write keeps the rest of the
// file, its comments and its order. A UTF-8 byte-order mark at the start of the file (a
// Windows editor's) is skipped when reading and kept when writing. A file that a Windows
// installation wrote in GBK is read in UTF-8 as a whole (DecodeWindowsFile) and written back
// in GBK (in UTF-8 throughout when a new value has no GBK form).

#include <string>

#include "shell/text/TextConv.h"

std::string IniGetString(const std::string& path, const std::string& section, const std::string& key,
                         const std::string& def);
int IniGetInt(const std::string& path, const std::string& section, const std::string& key, int def);
// Creates the file or section when missing; false when the file cannot be written.
bool IniWriteString(const std::string& path, const std::string& section, const std::string& key,
                    const std::string& value);
// How the file's text is read (DecodeWindowsFile); AsIs for a file that cannot be read.
TextOrigin IniFileReading(const std::string& path);
// The integer rule on its own (exposed for tests).
int IniParseInt(const std::string& text);
