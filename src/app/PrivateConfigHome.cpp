/*
 * Points XDG_CONFIG_HOME away from the program folder when that folder is also the user's home,
 * and otherwise leaves the environment alone. The constructor makes the whole decision and records
 * in temporary_ whether it created the folder; the destructor acts on that flag alone. The
 * variable stays set afterwards.
 */
#include "app/PrivateConfigHome.h"

#include <cstdlib>
#include <ftw.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "shell/log/DebugTrace.h"

namespace {

// The home the sound library takes: $HOME, or the user's entry in the password database.
std::string HomeFolder()
{
    const char* home = std::getenv("HOME");
    if (home != nullptr && *home != '\0')
        return home;
    std::vector<char> buf(16384);
    passwd pw {};
    passwd* found = nullptr;
    // A user without an entry gives 0 with found null, hence both tests. The strings of pw lie in
    // buf, so the result must be copied out before returning.
    if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr)
        return found->pw_dir;
    return std::string();
}

bool SameFolder(const std::string& a, const std::string& b)
{
    // Device and inode are compared, not the text, so a trailing '/' or a symbolic link in either
    // path still matches.
    struct stat sa {}, sb {};
    return !a.empty() && !b.empty() && ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 &&
           S_ISDIR(sa.st_mode) && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool IsFolder(const char* path)
{
    struct stat st {};
    return path != nullptr && *path != '\0' && ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

int RemoveEntry(const char* path, const struct stat*, int, FTW*) { return ::remove(path); }

}  // namespace

PrivateConfigHome::PrivateConfigHome(const std::string& programFolder)
{
    const char* set = std::getenv("XDG_CONFIG_HOME");
    if ((set != nullptr && *set != '\0') || !SameFolder(HomeFolder(), programFolder))
        return;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (IsFolder(runtime)) {
        folder_ = runtime;
    } else {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(IsFolder(tmp) ? tmp : "/tmp") + "/vudazuruzorav-config-XXXXXX";
        // mkdtemp replaces the X's within pattern itself, which afterwards holds the real path.
        if (::mkdtemp(&pattern[0]) == nullptr) {
            DebugTrace("[PrivateConfigHome] no temporary folder %s: the sound library's files stay in the home",
                       pattern.c_str());
            return;
        }
        folder_ = pattern;
        temporary_ = true;
    }
    ::setenv("XDG_CONFIG_HOME", folder_.c_str(), 1);
    DebugTrace("[PrivateConfigHome] the home is the program folder: XDG_CONFIG_HOME=%s", folder_.c_str());
}

PrivateConfigHome::~PrivateConfigHome()
{
    // A folder taken from XDG_RUNTIME_DIR is shared with other programs and must not be deleted.
    if (!temporary_)
        return;
    // Deepest entries first; symbolic links are removed, never followed.
    ::nftw(folder_.c_str(), &RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}
