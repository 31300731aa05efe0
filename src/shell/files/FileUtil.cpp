/*
 * Reads and writes whole files in two strengths. The plain pair goes through streams and reports
 * just success or failure; the other pair works on descriptors, checks or syncs what it opened,
 * and gives a reason in words. The replacing writer keeps a fixed order: temporary file, write,
 * mode, fsync, close, rename, folder fsync. A failure up to the rename leaves the target as it
 * was. No state is kept between calls.
 */
#include "shell/files/FileUtil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>

bool ReadWholeFile(const std::string& path, std::string& data)
{
    data.clear();
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    char buf[64 * 1024];
    // The last block is usually short, which sets failbit although bytes arrived, so gcount
    // decides: 100000 bytes come as 65536, then 34464, and then 0 ends the loop.
    while (in.read(buf, sizeof(buf)) || in.gcount() > 0)
        data.append(buf, static_cast<size_t>(in.gcount()));
    // Reaching the end sets failbit too, so just badbit counts as a failure; an empty file gives
    // true with empty data.
    return !in.bad();
}

bool WriteWholeFile(const std::string& path, const std::string& data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out)
        return false;
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    // Buffered bytes may fail to reach the file as late as here; without the flush that error
    // would come up in the destructor, after the result was given.
    out.flush();
    return static_cast<bool>(out);
}

namespace {

std::string ErrnoText(int error) { return std::strerror(error); }

// The folder part of `path` ("." when it has none).
std::string FolderOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    // For "/a.txt" the part before the slash is empty, yet the folder is "/"; "/etc/a.txt" gives
    // "/etc".
    return slash == 0 ? "/" : path.substr(0, slash);
}

// write may take fewer bytes than offered, so the rest is offered again from `done`; on false,
// errno still holds the reason for the caller's message.
bool WriteAll(int fd, const std::string& data)
{
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

bool ReplaceFileDurably(const std::string& path, const std::string& data, mode_t mode, std::string& error)
{
    std::random_device random;
    std::string tmp;
    int fd = -1;
    // A name already taken (EEXIST) draws a new random suffix, up to 16 times; another open error
    // ends the search at once.
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        char suffix[32];
        std::snprintf(suffix, sizeof(suffix), ".%08x.tmp", static_cast<unsigned>(random()));
        tmp = path + suffix;
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, mode);
        if (fd < 0 && errno != EEXIST) {
            error = tmp + ": " + ErrnoText(errno);
            return false;
        }
    }
    if (fd < 0) {
        error = path + ": no free temporary name beside it";
        return false;
    }
    // The mode asked for, whatever the umask took away from it.
    if (!WriteAll(fd, data) || ::fchmod(fd, mode) != 0 || ::fsync(fd) != 0) {
        // The reason is put into words before close and unlink, which may change errno.
        error = tmp + ": " + ErrnoText(errno);
        ::close(fd);
        ::unlink(tmp.c_str());
        return false;
    }
    if (::close(fd) != 0) {
        error = tmp + ": " + ErrnoText(errno);
        ::unlink(tmp.c_str());
        return false;
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        error = path + ": " + ErrnoText(errno);
        ::unlink(tmp.c_str());
        return false;
    }
    // The rename itself survives a power cut once the folder is on disk.
    const std::string folder = FolderOf(path);
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // From here on the new file is already at `path`: false now means that the rename is not
    // confirmed on disk.
    if (dir < 0) {
        error = folder + ": " + ErrnoText(errno);
        return false;
    }
    const bool synced = ::fsync(dir) == 0;
    // Kept before close can overwrite errno; it has a meaning just when the fsync failed.
    const int syncError = errno;
    ::close(dir);
    if (!synced) {
        error = folder + ": " + ErrnoText(syncError);
        return false;
    }
    return true;
}

bool ReadOwnPrivateFile(const std::string& path, size_t maxBytes, std::string& data, std::string& reason,
                        bool* missing)
{
    data.clear();
    if (missing)
        *missing = false;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        const int error = errno;
        if (error == ENOENT) {
            if (missing)
                *missing = true;
            reason = "missing";
        } else {
            // With O_NOFOLLOW, open reports a link in the last component as ELOOP.
            reason = error == ELOOP ? "a symbolic link" : ErrnoText(error);
        }
        return false;
    }
    struct stat st {};
    std::string why;
    // The checks ask the open descriptor, not the path, so they hold for the very file read below
    // even if the name is replaced meanwhile. The first check that fails gives the reason.
    if (::fstat(fd, &st) != 0)
        why = ErrnoText(errno);
    else if (!S_ISREG(st.st_mode))
        why = "not a regular file";
    else if (st.st_nlink != 1)
        why = std::to_string(st.st_nlink) + " links to it";
    else if (st.st_uid != ::geteuid())
        why = "owned by uid " + std::to_string(st.st_uid) + ", not by uid " + std::to_string(::geteuid());
    else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        why = "writable by group or others";
    else if (static_cast<unsigned long long>(st.st_size) > maxBytes)
        why = "larger than " + std::to_string(maxBytes) + " bytes";
    if (!why.empty()) {
        ::close(fd);
        reason = why;
        return false;
    }
    char buf[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            reason = ErrnoText(errno);
            ::close(fd);
            data.clear();
            return false;
        }
        if (n == 0)
            break;
        data.append(buf, static_cast<size_t>(n));
        // The file may grow after fstat, so the limit is applied again to the bytes read; exactly
        // `maxBytes` still passes.
        if (data.size() > maxBytes) {
            reason = "larger than " + std::to_string(maxBytes) + " bytes";
            ::close(fd);
            data.clear();
            return false;
        }
    }
    ::close(fd);
    return true;
}
