#pragma once
// The single-instance guard: one terminal per machine, whatever the user or the environment
// (two copies would fight for the ports and the loudspeaker and speak every announcement
// twice). An exclusive flock on "<dir>/<id>.lock". The default folder is /run/vudazuruzorav,
// which the service package makes (root:vudazuruzorav, mode 2770) so that only root and the
// group's members can create the lock and the control socket; where it does not exist (a
// build run from its tree, a machine without the package) it is /run/lock, which every
// user shares. The lock file is created readable and writable by everyone (the umask
// notwithstanding), so that a copy of another user can still open it and find it locked.
// The holder writes "<pid> <uid>" into it for people to read; the terminal itself asks the
// kernel (/proc/locks) which process holds the lock.
//
// A lock held by root, by this user or by a member of the terminal's group (PeerTrust) is a
// running terminal. A lock held by anyone else, a lock file with more than one name (a hard
// link) or a symbolic link in its place is not: another user has planted it, and Acquire
// fails with a message that names who and what to do. A user who may not write the lock
// folder at all (not in its group) is told so.
//
// Threads: used on the main thread at start-up. Lifetime: the lock is held from a
// successful Acquire until the object goes (or the process ends).

#include <string>
#include <sys/types.h>

class SingleInstance {
public:
    // The terminal's lock id, and the machine-wide folders of its lock and control socket:
    // the package's folder where it exists, else the shared one.
    static constexpr const char* kInstanceId = "{05FB1683-A55A-41BE-BCCE-F78941B52998}";
    static constexpr const char* kPackageDir = "/run/vudazuruzorav";
    static constexpr const char* kDefaultDir = "/run/lock";

    enum class Result {
        Acquired,      // this copy runs
        Running,       // a terminal of root, this user or the terminal's group holds the lock
        NotPermitted,  // this user may not use the lock folder (not in its group); `error` says so
        Failed,        // the lock could be neither taken nor checked, or someone else planted
                       // or holds it; `error` says why and what to do
    };

    // The process that holds the lock, as the kernel names it; pid 0 when unknown, uid -1
    // when its user cannot be read.
    struct Holder {
        pid_t pid = 0;
        uid_t uid = static_cast<uid_t>(-1);
        bool known() const { return pid > 0; }
    };

    SingleInstance() = default;
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // `dir` empty: the default folder (LockDir).
    Result Acquire(const std::string& dir, const std::string& id, std::string& error);
    // After Acquire returned Running: the process that holds the lock.
    Holder RunningHolder() const { return holder_; }

    // "<dir>/"; for an empty `dir` the default folder: kPackageDir when it is a folder,
    // else kDefaultDir.
    static std::string LockDir(const std::string& dir);
    static std::string LockPath(const std::string& dir, const std::string& id);
    // "pid N, user U" for messages; U is the user's name when known, else the number.
    static std::string Describe(const Holder& holder);

private:
    int fd_ = -1;
    std::string path_;
    Holder holder_;
};
