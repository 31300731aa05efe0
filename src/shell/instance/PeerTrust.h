#pragma once
// Who a local process is, as the kernel tells it, and whether the terminal believes it: the
// process that holds the single-instance lock, or the server behind the control socket.
// Believed are root, this process's own user and the members of the terminal's group: the
// group `vudazuruzorav` where the machine has it, and the group of a lock folder that other
// users may not write (/run/vudazuruzorav is root:vudazuruzorav, mode 2770), since nobody
// else can put a lock file or a socket there. A process whose user cannot be read (gone, or
// hidden by /proc's hidepid) is believed by nobody.
//
// The identity comes from /proc/PID/status (the effective user and group and the
// supplementary groups) or from the socket (SO_PEERCRED, SO_PEERGROUPS), never from what the
// process writes or says.
//
// Threads: values and plain functions, used from any thread; ForFolder reads the folder
// and the group database at the time of the call.

#include <string>
#include <sys/types.h>
#include <vector>

struct ProcessIdentity {
    pid_t pid = 0;
    uid_t uid = static_cast<uid_t>(-1);  // effective user
    gid_t gid = static_cast<gid_t>(-1);  // effective group
    std::vector<gid_t> groups;           // supplementary groups
    bool known = false;                  // uid, gid and groups were read

    // "pid N, user U"; U is the name when known, else the number, or "unknown".
    std::string Describe() const;
};

class PeerTrust {
public:
    // The terminal's system user and group.
    static constexpr const char* kGroupName = "vudazuruzorav";

    // The rule for the lock folder `dir` (the folder of the lock and the control socket).
    static PeerTrust ForFolder(const std::string& dir);

    bool Trusts(const ProcessIdentity& who) const;
    // Whether other users may not write the folder: only root, its owner and its group can
    // put a lock or a socket there.
    bool FolderClosed() const { return folderClosed_; }
    // "root, user U or a member of group G" for messages (no user U for root itself).
    std::string Whom() const;

    // The process `pid` from /proc/PID/status; false when it is gone or hidden from this one.
    static bool FromProc(pid_t pid, ProcessIdentity& out);
    // The peer of the connected AF_UNIX socket `fd` (for a client: the server as it was when
    // it began to listen).
    static bool FromSocket(int fd, ProcessIdentity& out);
    // Whether this process has `gid` as its effective or a supplementary group.
    static bool InGroup(gid_t gid);

    static std::string UserName(uid_t uid);
    static std::string GroupName(gid_t gid);

private:
    uid_t self_ = static_cast<uid_t>(-1);
    std::vector<gid_t> groups_;  // the terminal's groups
    bool folderClosed_ = false;
};
