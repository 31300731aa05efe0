/*
 * Works out where the program's files live and answers general questions about paths. The program
 * kind and the folder override sit behind one mutex, and GetModuleFolder reads them afresh on each
 * call, so they have to be set before the first call that should see them. A non-empty override
 * wins; otherwise the executable's folder, the kind and the environment go into one rule that
 * picks the default. An empty result means that no folder could be found.
 */
#include "shell/files/Paths.h"

#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <mutex>
#include <pwd.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
std::mutex g_mutex;
std::string g_override;
ProgramKind g_kind = ProgramKind::Other;

// An empty string stays empty: a lone '/' would turn "unknown" into the root folder.
std::string EnsureSlash(std::string s)
{
    if (!s.empty() && s.back() != '/')
        s.push_back('/');
    return s;
}

// stat follows links, so a link whose target is gone counts as missing.
bool Exists(const std::string& p)
{
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0;
}

std::string WithoutTrailingSlashes(std::string s)
{
    // The size check keeps the root: "/usr/bin//" becomes "/usr/bin", but "/" stays "/".
    while (s.size() > 1 && s.back() == '/')
        s.pop_back();
    return s;
}

// The user's home folder: $HOME, or the password database's entry when HOME is not set.
std::string HomeFolder()
{
    const char* home = std::getenv("HOME");
    if (home != nullptr && *home != '\0')
        return home;
    struct passwd pw {};
    struct passwd* found = nullptr;
    char buf[4096];
    // The entry's strings lie in `buf`, and the return copies pw_dir before the buffer goes. A
    // user without an entry can give 0 with `found` null, hence both tests.
    if (::getpwuid_r(::geteuid(), &pw, buf, sizeof(buf), &found) == 0 && found != nullptr && found->pw_dir != nullptr)
        return found->pw_dir;
    return std::string();
}
}  // namespace

std::string GetModulePath()
{
    char buf[PATH_MAX + 1] = {};
    // readlink writes no terminating zero, so the string is built from the returned length.
    ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
    if (n <= 0)
        return std::string();
    return std::string(buf, static_cast<size_t>(n));
}

std::string GetModuleFolder()
{
    ProgramKind kind;
    {
        // The lock covers just the two stored values; the lookups below run without it.
        std::lock_guard<std::mutex> lk(g_mutex);
        if (!g_override.empty())
            return g_override;
        kind = g_kind;
    }
    std::string path = GetModulePath();
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return std::string();
    const std::string exeDir = path.substr(0, slash + 1);
    if (kind == ProgramKind::Other)
        return exeDir;
    // Just the window program has a folder per user, so for the service neither XDG_DATA_HOME nor
    // the home is looked up.
    const char* xdg = kind == ProgramKind::Window ? std::getenv("XDG_DATA_HOME") : nullptr;
    return DefaultProgramFolder(exeDir, kind, xdg != nullptr ? xdg : "",
                                kind == ProgramKind::Window ? HomeFolder() : std::string());
}

void SetProgramKind(ProgramKind kind)
{
    std::lock_guard<std::mutex> lk(g_mutex);
    g_kind = kind;
}

std::string DefaultProgramFolder(const std::string& exeDir, ProgramKind kind, const std::string& xdgDataHome,
                                 const std::string& home)
{
    if (exeDir.empty())
        return std::string();
    static const char* const kSystemDirs[] = {"/usr/bin", "/usr/sbin", "/bin", "/sbin", "/usr/local/bin"};
    const std::string dir = WithoutTrailingSlashes(exeDir);
    bool installed = false;
    // Whole folder names are compared: "/usr/bin/" matches once its slash is gone, "/usr/bin/sub"
    // does not.
    for (const char* system : kSystemDirs)
        installed = installed || dir == system;
    if (!installed || kind == ProgramKind::Other)
        return EnsureSlash(exeDir);
    if (kind == ProgramKind::Service)
        return "/var/lib/vudazuruzorav/";
    if (!xdgDataHome.empty() && xdgDataHome[0] == '/')
        return EnsureSlash(xdgDataHome) + "vudazuruzorav/";
    if (!home.empty())
        return EnsureSlash(home) + ".local/share/vudazuruzorav/";
    return std::string();
}

bool PathExists(const std::string& path) { return Exists(WithoutTrailingSlashes(path)); }

std::string ToolDefaultFolder()
{
    const std::string exe = GetModulePath();
    const size_t slash = exe.rfind('/');
    if (slash == std::string::npos)
        return std::string();
    // The rule does not look at the two empty strings for kind Service; a folder override plays no
    // part here either.
    return DefaultProgramFolder(exe.substr(0, slash + 1), ProgramKind::Service, "", "");
}

bool IsFolder(const std::string& path)
{
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void SetModuleFolderOverride(const std::string& folder)
{
    std::string abs = folder;
    if (!abs.empty() && abs[0] != '/') {
        // realpath needs an existing folder and returns memory to be freed. For a folder not there
        // yet, the current directory is put in front instead.
        char* real = ::realpath(folder.c_str(), nullptr);
        if (real != nullptr) {
            abs = real;
            std::free(real);
        } else {
            char cwd[PATH_MAX + 1] = {};
            if (::getcwd(cwd, PATH_MAX) != nullptr)
                abs = std::string(cwd) + "/" + folder;
        }
    }
    std::lock_guard<std::mutex> lk(g_mutex);
    // An empty folder stays empty here, which GetModuleFolder takes as no override.
    g_override = EnsureSlash(abs);
}

std::string ToSlashes(std::string path)
{
    for (char& c : path)
        if (c == '\\')
            c = '/';
    return path;
}

// Goes from left to right, with `resolved` holding the part already found on disk. For
// "Voices/a.WAV" where the disk has "voices/A.wav", the listing of "." gives "voices", the listing
// of "voices/" gives "A.wav", and the result is "voices/A.wav".
std::string ResolveCaseInsensitive(const std::string& path)
{
    if (path.empty() || Exists(path))
        return path;
    // Walk the components; keep those that exist, look the others up case-insensitively.
    std::string resolved = path[0] == '/' ? "/" : "";
    size_t pos = path[0] == '/' ? 1 : 0;
    while (pos <= path.size()) {
        size_t next = path.find('/', pos);
        std::string comp = path.substr(pos, next == std::string::npos ? std::string::npos : next - pos);
        // One past the size marks the last component: it ends the loop and keeps a '/' from being
        // added below. For "a/b", `pos` goes 0, 2, 4.
        pos = next == std::string::npos ? path.size() + 1 : next + 1;
        if (comp.empty())
            continue;
        std::string candidate = resolved + comp;
        if (!Exists(candidate)) {
            std::string dirPath = resolved.empty() ? "." : resolved;
            DIR* dir = ::opendir(dirPath.c_str());
            if (dir == nullptr)
                return path;
            std::string found;
            while (dirent* e = ::readdir(dir)) {
                // When several names differ just in case, the first in directory order wins.
                if (strcasecmp(e->d_name, comp.c_str()) == 0) {
                    found = e->d_name;
                    break;
                }
            }
            ::closedir(dir);
            // One component without a match gives back the whole path as written, not a
            // half-resolved one.
            if (found.empty())
                return path;
            candidate = resolved + found;
        }
        resolved = candidate;
        if (pos <= path.size())
            resolved.push_back('/');
    }
    return resolved;
}
