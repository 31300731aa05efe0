/*
 * Builds a trust rule from a folder and the group database, then tests process identities against
 * it. ForFolder fills in the own user and the group list; FromProc or FromSocket fills a
 * ProcessIdentity, and Trusts compares the two. Both readers reset their output first, so a failed
 * read leaves `known` false, which Trusts refuses. The name lookups only serve messages; decisions
 * compare numeric ids.
 */
#include "shell/instance/PeerTrust.h"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <grp.h>
#include <pwd.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool Contains(const std::vector<gid_t>& list, gid_t gid)
{
    return std::find(list.begin(), list.end(), gid) != list.end();
}

}  // namespace

std::string ProcessIdentity::Describe() const
{
    // An unread identity still has uid -1, so no name is looked up for it.
    const std::string user = known ? PeerTrust::UserName(uid) : std::string("unknown");
    return "pid " + (pid > 0 ? std::to_string(pid) : std::string("unknown")) + ", user " + user;
}

PeerTrust PeerTrust::ForFolder(const std::string& dir)
{
    PeerTrust trust;
    trust.self_ = ::geteuid();
    std::vector<char> buf(16384);
    group gr{};
    group* found = nullptr;
    if (::getgrnam_r(kGroupName, &gr, buf.data(), buf.size(), &found) == 0 && found != nullptr)
        trust.groups_.push_back(gr.gr_gid);
    // The folder's group counts only if others cannot write there. With mode 2770 it is added;
    // with 1777 it is not, and only the named group, if found, remains.
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & S_IWOTH) == 0) {
        trust.folderClosed_ = true;
        if (!Contains(trust.groups_, st.st_gid))
            trust.groups_.push_back(st.st_gid);
    }
    return trust;
}

bool PeerTrust::Trusts(const ProcessIdentity& who) const
{
    // Both uid fields default to -1, so without this test an unread identity would match a
    // default-constructed rule.
    if (!who.known)
        return false;
    if (who.uid == 0 || who.uid == self_ || Contains(groups_, who.gid))
        return true;
    return std::any_of(who.groups.begin(), who.groups.end(), [&](gid_t g) { return Contains(groups_, g); });
}

std::string PeerTrust::Whom() const
{
    std::vector<std::string> whom = {"root"};
    if (self_ != 0)
        whom.push_back("user " + UserName(self_));
    for (size_t i = 0; i < groups_.size(); ++i)
        whom.push_back((i == 0 ? "a member of group " : "group ") + GroupName(groups_[i]));
    // With user 1000 and two groups this gives "root, user U, a member of group A or group B"; for
    // root without groups, just "root".
    std::string text = whom.front();
    for (size_t i = 1; i < whom.size(); ++i)
        text += (i + 1 == whom.size() ? " or " : ", ") + whom[i];
    return text;
}

bool PeerTrust::FromProc(pid_t pid, ProcessIdentity& out)
{
    out = ProcessIdentity();
    out.pid = pid;
    if (pid <= 0)
        return false;
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    bool uid = false, gid = false, groups = false;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string name;
        fields >> name;
        unsigned long real = 0, effective = 0;
        // The line lists the real id before the effective one: "Uid: 1000 0 0 0" yields 0.
        if (name == "Uid:" && (fields >> real >> effective)) {
            out.uid = static_cast<uid_t>(effective);
            uid = true;
        } else if (name == "Gid:" && (fields >> real >> effective)) {
            out.gid = static_cast<gid_t>(effective);
            gid = true;
        } else if (name == "Groups:") {
            unsigned long g = 0;
            while (fields >> g)
                out.groups.push_back(static_cast<gid_t>(g));
            // Set even when the list is empty, since a process may have no supplementary groups.
            groups = true;
        }
    }
    out.known = uid && gid && groups;
    return out.known;
}

bool PeerTrust::FromSocket(int fd, ProcessIdentity& out)
{
    out = ProcessIdentity();
    ucred cred{};
    socklen_t len = sizeof(cred);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof(cred))
        return false;
    out.pid = cred.pid;
    out.uid = cred.uid;
    out.gid = cred.gid;
    std::vector<gid_t> groups(64);
    for (int attempt = 0; attempt < 4; ++attempt) {
        socklen_t size = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &size) == 0) {
            groups.resize(size / sizeof(gid_t));
            out.groups = groups;
            out.known = true;
            return true;
        }
        // ERANGE means the buffer was too small, and the kernel has put the needed byte count in
        // `size`: 100 groups of 4 bytes give 400, so the next try has room for 101.
        if (errno != ERANGE)
            break;
        groups.resize(size / sizeof(gid_t) + 1);
    }
    // Without the supplementary groups the user and the effective group still count.
    out.known = true;
    return true;
}

bool PeerTrust::InGroup(gid_t gid)
{
    // getgroups() need not include the effective group, so it is compared separately.
    if (::getegid() == gid)
        return true;
    const int n = ::getgroups(0, nullptr);
    if (n <= 0)
        return false;
    std::vector<gid_t> groups(static_cast<size_t>(n));
    const int got = ::getgroups(n, groups.data());
    // A failed second call returns -1; testing `got` first keeps that out of the iterator
    // arithmetic.
    return got > 0 && std::find(groups.begin(), groups.begin() + got, gid) != groups.begin() + got;
}

std::string PeerTrust::UserName(uid_t uid)
{
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    // A missing entry also returns 0, but with `found` null. The name points into `buf` and is
    // copied into the returned string before `buf` goes.
    if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr && pw.pw_name)
        return pw.pw_name;
    return std::to_string(uid);
}

std::string PeerTrust::GroupName(gid_t gid)
{
    std::vector<char> buf(16384);
    group gr{};
    group* found = nullptr;
    if (::getgrgid_r(gid, &gr, buf.data(), buf.size(), &found) == 0 && found != nullptr && gr.gr_name)
        return gr.gr_name;
    return std::to_string(gid);
}
