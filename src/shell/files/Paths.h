#pragma once
#include <string>

// Full path of the running executable (/proc/self/exe); empty when it cannot be read.
std::string GetModulePath();
// The program folder, always ending in '/': the --home folder when one was given,
// otherwise the default folder of the program's kind (DefaultProgramFolder with the
// executable's folder and the environment's XDG_DATA_HOME and home); empty when nothing
// is known.
std::string GetModuleFolder();
// Set once at start-up from --home (made absolute, '/' appended).
void SetModuleFolderOverride(const std::string& folder);
// Whether `path` names an existing folder (or a link to one).
bool IsFolder(const std::string& path);
// Whether anything exists at `path` (trailing slashes ignored: a file named so counts).
bool PathExists(const std::string& path);

// Which program runs, as far as its default folder goes: the service program, the window
// program, or another (a tool, a test), whose folder is always the executable's.
enum class ProgramKind { Other, Service, Window };
// Told once at start-up by the terminal programs, before anything asks for the program
// folder; until then the kind is Other.
void SetProgramKind(ProgramKind kind);
// The default program folder, ending in '/'. An executable installed in a system directory
// (/usr/bin, /usr/sbin, /bin, /sbin, /usr/local/bin) keeps its files in
// /var/lib/vudazuruzorav/ (Service) or in `xdgDataHome`/vudazuruzorav/, by default
// `home`/.local/share/vudazuruzorav/ (Window; a relative `xdgDataHome` is not used); any
// other executable, and every kind Other, in its own folder `exeDir`. Empty when the rule
// leads to nothing (no `exeDir`; no usable `xdgDataHome` and no `home`).
std::string DefaultProgramFolder(const std::string& exeDir, ProgramKind kind, const std::string& xdgDataHome,
                                 const std::string& home);
// The program folder a tool (vudazur-send, vudazur-logcat) uses by default, ending in '/':
// the service program's default folder seen from the tool's own place (DefaultProgramFolder
// with ProgramKind::Service), so /var/lib/vudazuruzorav/ for a tool installed in a system
// directory and the tool's own folder otherwise (a build tree). Empty when the executable's
// path cannot be read.
std::string ToolDefaultFolder();
// Turns the backslashes of a Windows-style relative path into '/'.
std::string ToSlashes(std::string path);
// Where `path` does not exist as written, looks each missing component up without regard
// to letter case (a voice folder copied from Windows); returns `path` unchanged when nothing
// matches.
std::string ResolveCaseInsensitive(const std::string& path);
