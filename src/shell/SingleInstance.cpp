/*
 * Builds the lock file's path, opens the file and takes a flock on it without waiting; the
 * descriptor then stays open until the destructor closes it, which gives the lock up.
 */
#include "shell/SingleInstance.h"

#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

std::string SingleInstance::LockPath(const std::string& id)
{
    const char* dir = std::getenv("XDG_RUNTIME_DIR");
    std::string base = (dir != nullptr && *dir != '\0') ? dir : "/tmp";
    if (base.back() != '/')
        base.push_back('/');
    return base + id + ".lock";
}

bool SingleInstance::Acquire(const std::string& id)
{
    fd_ = ::open(LockPath(id).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0)
        return true;  // no place for the lock: run rather than refuse
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd_);
        // Back to -1, so that the destructor does not close this number a second time.
        fd_ = -1;
        return false;
    }
    return true;
}

SingleInstance::~SingleInstance()
{
    if (fd_ >= 0)
        ::close(fd_);
}
