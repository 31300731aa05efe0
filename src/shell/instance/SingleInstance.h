#pragma once
// The single-instance guard: one terminal per machine, whatever the user or the environment
// (two copies would fight for the ports and the loudspeaker and speak every announcement
// twice). An exclusive flock on "<dir>/<id>.lock"; the default folder is /run/lock, which
// every user, a service with a private /tmp and a desktop session share. The lock file is
// created readable and writable by everyone (the umask notwithstanding), so a copy of
// another user can still open it and find it locked. The holder writes "<pid> <uid>" into
// it, so that a refused copy can name the running one.
//
// Threads: used on the main thread at start-up. Lifetime: the lock is held from a
// successful Acquire until the object goes (or the process ends).

#include <string>
#include <sys/types.h>

class SingleInstance {
public:
    // The terminal's lock id, and the machine-wide folder of its lock and control socket.
    static constexpr const char* kInstanceId = "{05FB1683-A55A-41BE-BCCE-F78941B52998}";
    static constexpr const char* kDefaultDir = "/run/lock";

    enum class Result {
        Acquired,  // this copy runs
        Running,   // another copy holds the lock
        Failed,    // the lock could be neither taken nor checked; `error` says why
    };

    // The running copy as its lock file names it; pid 0 when unknown.
    struct Holder {
        pid_t pid = 0;
        uid_t uid = static_cast<uid_t>(-1);
        bool known() const { return pid > 0; }
    };

    SingleInstance() = default;
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // `dir` empty: kDefaultDir.
    Result Acquire(const std::string& dir, const std::string& id, std::string& error);
    // After Acquire returned Running: the copy that holds the lock (waits up to about a
    // second for a holder that has just taken the lock to write its line).
    Holder RunningHolder() const;

    // "<dir>/" with the default folder for an empty `dir`.
    static std::string LockDir(const std::string& dir);
    static std::string LockPath(const std::string& dir, const std::string& id);
    // "pid N, user U" for messages; U is the user's name when known, else the number.
    static std::string Describe(const Holder& holder);

private:
    static bool ReadHolder(int fd, Holder& out);

    int fd_ = -1;
    std::string path_;
};
