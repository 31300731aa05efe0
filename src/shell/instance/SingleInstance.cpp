#include "shell/instance/SingleInstance.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "shell/instance/PeerTrust.h"

namespace {

std::string ErrnoText(int err) { return std::strerror(err); }

// The processes that hold a flock on the file `dev`:`ino`, as /proc/locks lists them (a
// process waiting for the lock, "->", does not hold it). Pid 0 for a holder outside this
// process's pid namespace.
std::vector<pid_t> FlockHolders(dev_t dev, ino_t ino)
{
    std::vector<pid_t> pids;
    std::ifstream in("/proc/locks");
    std::string line;
    while (std::getline(in, line)) {
        // "1: FLOCK  ADVISORY  WRITE 1234 fe:00:10952877 0 EOF"
        std::istringstream fields(line);
        std::string number, kind, mode, access, file;
        long pid = 0;
        if (!(fields >> number >> kind) || kind == "->" || kind != "FLOCK")
            continue;
        if (!(fields >> mode >> access >> pid >> file))
            continue;
        unsigned int major = 0, minor = 0;
        unsigned long long inode = 0;
        if (std::sscanf(file.c_str(), "%x:%x:%llu", &major, &minor, &inode) != 3)
            continue;
        if (major == ::major(dev) && minor == ::minor(dev) && inode == static_cast<unsigned long long>(ino))
            pids.push_back(static_cast<pid_t>(pid > 0 ? pid : 0));
    }
    return pids;
}

// Whether the process `pid` exists (it may be hidden from this one, or of another user).
bool Exists(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

// A user who may not write the lock folder `folder` and is not in its group: the folder is
// the terminal's own, for root and its group only. False (not this case) when the folder
// lets this user in, or this user is its owner or a member of its group (then its mode is
// wrong, and that is a failure to report as one).
bool ShutOut(const std::string& folder, std::string& error)
{
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return false;
    if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0 || errno != EACCES)
        return false;
    if (st.st_uid == ::geteuid() || PeerTrust::InGroup(st.st_gid))
        return false;
    const std::string user = PeerTrust::UserName(::geteuid());
    const std::string group = PeerTrust::GroupName(st.st_gid);
    error = "user " + user + " may not run the terminal on this machine: its lock folder " + folder +
            " is open to root and the members of group " + group + " only; an administrator adds " + user +
            " with 'adduser " + user + " " + group + "', then " + user + " logs in again";
    return true;
}

std::string OwnerOf(const struct stat& st) { return PeerTrust::UserName(st.st_uid); }

}  // namespace

std::string SingleInstance::LockDir(const std::string& dir)
{
    std::string base = dir;
    if (base.empty()) {
        struct stat st {};
        base = ::stat(kPackageDir, &st) == 0 && S_ISDIR(st.st_mode) ? kPackageDir : kDefaultDir;
    }
    if (base.back() != '/')
        base.push_back('/');
    return base;
}

std::string SingleInstance::LockPath(const std::string& dir, const std::string& id)
{
    return LockDir(dir) + id + ".lock";
}

SingleInstance::Result SingleInstance::Acquire(const std::string& dir, const std::string& id, std::string& error)
{
    const std::string folder = LockDir(dir);
    path_ = folder + id + ".lock";
    const char* path = path_.c_str();
    const PeerTrust trust = PeerTrust::ForFolder(folder);
    bool writable = true;
    // An existing file is opened without O_CREAT: in a sticky folder such as /run/lock the
    // kernel may refuse O_CREAT on a file of another user (fs.protected_regular). A file that
    // this user may only read still carries the lock (flock needs no write access).
    for (int attempt = 0; fd_ < 0 && attempt < 5; ++attempt) {
        fd_ = ::open(path, O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY);
        if (fd_ >= 0)
            break;
        if (errno == EACCES || errno == EROFS || errno == EISDIR) {
            fd_ = ::open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY);
            writable = false;
            break;
        }
        if (errno != ENOENT)
            break;
        fd_ = ::open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0666);
        if (fd_ >= 0) {
            ::fchmod(fd_, 0666);  // the umask would keep other users out
            break;
        }
        if (errno != EEXIST)
            break;
        // Another copy created it a moment ago: open that one.
    }
    if (fd_ < 0) {
        const int err = errno;
        struct stat link {};
        if (err == ELOOP && ::lstat(path, &link) == 0 && S_ISLNK(link.st_mode)) {
            char target[PATH_MAX] = {};
            const ssize_t n = ::readlink(path, target, sizeof(target) - 1);
            error = "the single-instance lock " + path_ + " is a symbolic link (to " +
                    (n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string("?")) + ", owner " +
                    OwnerOf(link) + "), not a lock file: someone may have planted it there; remove it (rm " + path_ +
                    ") and start the terminal again";
            return Result::Failed;
        }
        if (err == EACCES && ShutOut(folder, error))
            return Result::NotPermitted;
        error = "cannot take the single-instance lock " + path_ + ": " + ErrnoText(err);
        return Result::Failed;
    }
    struct stat st {};
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
        error = "cannot take the single-instance lock " + path_ + ": not a regular file";
        ::close(fd_);
        fd_ = -1;
        return Result::Failed;
    }
    if (st.st_nlink > 1) {
        // Another name of some other file: the line the holder writes would overwrite it.
        error = "the single-instance lock " + path_ + " is a hard link (" + std::to_string(st.st_nlink) +
                " names, owner " + OwnerOf(st) +
                "), not a lock file of its own: someone may have planted it there; remove it (rm " + path_ +
                ") and start the terminal again";
        ::close(fd_);
        fd_ = -1;
        return Result::Failed;
    }
    // A holder that lets go between the try and the look into /proc/locks is not there any
    // more: try again, a few times.
    for (int attempt = 0;; ++attempt) {
        int rc;
        do {
            rc = ::flock(fd_, LOCK_EX | LOCK_NB);
        } while (rc != 0 && errno == EINTR);
        if (rc == 0)
            break;
        if (errno != EWOULDBLOCK) {
            error = "cannot take the single-instance lock " + path_ + ": " + ErrnoText(errno);
            ::close(fd_);
            fd_ = -1;
            return Result::Failed;
        }
        const std::vector<pid_t> pids = FlockHolders(st.st_dev, st.st_ino);
        if (pids.empty() && attempt < 20) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        // Who holds it: believed when root, this user or the terminal's group; a holder whose
        // user cannot be read only where no one else can reach the lock.
        const ProcessIdentity* trusted = nullptr;
        std::vector<ProcessIdentity> holders;
        for (pid_t pid : pids) {
            ProcessIdentity who;
            PeerTrust::FromProc(pid, who);
            holders.push_back(who);
        }
        for (const ProcessIdentity& who : holders) {
            if (who.known && !trust.Trusts(who)) {
                error = "the single-instance lock " + path_ + " is held by " + who.Describe() +
                        ", which is not a terminal of this machine (those run as " + trust.Whom() +
                        "): end that process (kill " + std::to_string(who.pid) +
                        ") or have its user end it; the terminal starts once the lock is free (a service "
                        "manager tries again by itself)";
                return Result::Failed;
            }
            if (who.known && trusted == nullptr)
                trusted = &who;
        }
        if (trusted != nullptr) {
            holder_.pid = trusted->pid;
            holder_.uid = trusted->uid;
            return Result::Running;
        }
        if (trust.FolderClosed()) {
            // Only root and the folder's group could open the lock there.
            for (const ProcessIdentity& who : holders)
                if (Exists(who.pid)) {
                    holder_.pid = who.pid;
                    break;
                }
            return Result::Running;
        }
        const std::string pid =
            !holders.empty() && holders.front().pid > 0 ? std::to_string(holders.front().pid) : std::string();
        error = "the single-instance lock " + path_ + " is held by " +
                (pid.empty() ? std::string("a process that /proc/locks does not name")
                             : "pid " + pid + ", whose user this process cannot see") +
                ": if that is not a terminal of this machine, end it" + (pid.empty() ? "" : " (kill " + pid + ")") +
                "; the terminal starts once the lock is free (a service manager tries again by itself)";
        return Result::Failed;
    }
    if (writable) {
        // For people: the new line over the old one, then cut.
        char line[64];
        const int n = std::snprintf(line, sizeof(line), "%ld %ld\n", static_cast<long>(::getpid()),
                                    static_cast<long>(::geteuid()));
        if (::pwrite(fd_, line, static_cast<size_t>(n), 0) == n)
            (void)::ftruncate(fd_, n);
    }
    return Result::Acquired;
}

std::string SingleInstance::Describe(const Holder& holder)
{
    if (!holder.known())
        return "pid unknown, user unknown";
    const std::string user =
        holder.uid == static_cast<uid_t>(-1) ? std::string("unknown") : PeerTrust::UserName(holder.uid);
    return "pid " + std::to_string(holder.pid) + ", user " + user;
}

SingleInstance::~SingleInstance()
{
    if (fd_ >= 0)
        ::close(fd_);
}
