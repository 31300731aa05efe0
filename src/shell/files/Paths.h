#pragma once
#include <string>

// Full path of the running executable (/proc/self/exe); empty when it cannot be read.
std::string GetModulePath();
// The program folder, always ending in '/': the --home folder when one was given,
// otherwise the executable's folder; empty when neither is known.
std::string GetModuleFolder();
// Set once at start-up from --home (made absolute, '/' appended).
void SetModuleFolderOverride(const std::string& folder);
// Turns the backslashes of a Windows-style relative path into '/'.
std::string ToSlashes(std::string path);
// Where `path` does not exist as written, looks each missing component up without regard
// to letter case (a voice folder copied from Windows); returns `path` unchanged when nothing
// matches.
std::string ResolveCaseInsensitive(const std::string& path);
