#include "shell/instance/SingleInstance.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

std::string ErrnoText(int err) { return std::strerror(err); }

bool Alive(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

}  // namespace

std::string SingleInstance::LockDir(const std::string& dir)
{
    std::string base = dir.empty() ? kDefaultDir : dir;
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
    path_ = LockPath(dir, id);
    const char* path = path_.c_str();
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
        error = "cannot take the single-instance lock " + path_ + ": " + ErrnoText(errno);
        return Result::Failed;
    }
    struct stat st {};
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
        error = "cannot take the single-instance lock " + path_ + ": not a regular file";
        ::close(fd_);
        fd_ = -1;
        return Result::Failed;
    }
    int rc;
    do {
        rc = ::flock(fd_, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        if (errno == EWOULDBLOCK)
            return Result::Running;  // the file stays open for RunningHolder
        error = "cannot take the single-instance lock " + path_ + ": " + ErrnoText(errno);
        ::close(fd_);
        fd_ = -1;
        return Result::Failed;
    }
    if (writable) {
        // The new line over the old one, then cut: a reader sees one whole line or the other.
        char line[64];
        const int n = std::snprintf(line, sizeof(line), "%ld %ld\n", static_cast<long>(::getpid()),
                                    static_cast<long>(::geteuid()));
        if (::pwrite(fd_, line, static_cast<size_t>(n), 0) == n)
            (void)::ftruncate(fd_, n);
    }
    return Result::Acquired;
}

bool SingleInstance::ReadHolder(int fd, Holder& out)
{
    char buf[64] = {};
    const ssize_t n = ::pread(fd, buf, sizeof(buf) - 1, 0);
    if (n <= 0)
        return false;
    long pid = 0, uid = -1;
    if (std::sscanf(buf, "%ld %ld", &pid, &uid) != 2 || pid <= 0 || uid < 0)
        return false;
    out.pid = static_cast<pid_t>(pid);
    out.uid = static_cast<uid_t>(uid);
    return true;
}

SingleInstance::Holder SingleInstance::RunningHolder() const
{
    Holder holder;
    if (fd_ < 0)
        return holder;
    // A holder that has just taken the lock may not have written its line yet.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (!(ReadHolder(fd_, holder) && Alive(holder.pid))) {
        if (std::chrono::steady_clock::now() >= deadline) {
            if (!Alive(holder.pid))
                holder = Holder();  // a line left by an earlier copy: not the running one
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return holder;
}

std::string SingleInstance::Describe(const Holder& holder)
{
    if (!holder.known())
        return "pid unknown, user unknown";
    std::string user = std::to_string(holder.uid);
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    if (::getpwuid_r(holder.uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr && pw.pw_name)
        user = pw.pw_name;
    return "pid " + std::to_string(holder.pid) + ", user " + user;
}

SingleInstance::~SingleInstance()
{
    if (fd_ >= 0)
        ::close(fd_);
}
