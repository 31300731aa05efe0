/*
 * Loads the key file at start and on a reload, and publishes the result to readers that take no
 * lock. Both paths build the same file name, warn about loose permissions and log a hint when
 * loading fails. They differ on failure: the start installs a key that is not valid, the reload
 * leaves the current one alone.
 */
#include "backend/MessageKeyHolder.h"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include "shell/log/Log.h"

namespace {

// What the operator does about a key file that could not be used.
std::string KeyFileHint(const std::string& path)
{
    const std::string form = "two lines 'key=<32 hexadecimal digits>' and 'iv=<32 hexadecimal digits>', the "
                             "backend's pair; then chmod 600 " + path;
    struct stat st {};
    std::string hint;
    // When stat fails for a reason other than a missing file, st stays zeroed, S_ISREG is false
    // and the last hint is chosen.
    if (::stat(path.c_str(), &st) != 0 && errno == ENOENT)
        hint = "create it with " + form;
    else if (S_ISREG(st.st_mode) && ::access(path.c_str(), R_OK) != 0)
        hint = "the terminal's user cannot read it: give it to that user (chown), then chmod 600 " + path;
    else
        hint = "write into it " + form;
    return hint + "; " + kKeyReloadHint;
}

void WarnWhenOthersMayRead(const std::string& path)
{
    struct stat st {};
    // Mode 0640 warns, 0600 does not; the key is used either way.
    if (::stat(path.c_str(), &st) == 0 && (st.st_mode & (S_IRGRP | S_IROTH)) != 0)
        LOG_ERROR_NOTE("LoadInstallationKey", path, "chmod 600 " + path,
                       "[LoadInstallationKey] warning: {} is readable by group or others", path);
}

}  // namespace

void MessageKeyHolder::Install(const MessageKey& k)
{
    std::lock_guard<std::mutex> lk(installMutex_);
    keys_.push_back(k);
    // The element must be complete before its address is published: the release store pairs with
    // the acquire load in Current(), so a reader that sees the pointer sees the whole key.
    current_.store(&keys_.back(), std::memory_order_release);
}

void MessageKeyHolder::LoadInstallationKey(const std::string& folder)
{
    // The name is appended as it stands, so a non-empty folder must end with its slash.
    const std::string path = folder + "message.key";
    file_ = path;
    MessageKey k;
    std::string error;
    if (!LoadMessageKey(path, k, error)) {
        Install(MessageKey());
        LOG_ERROR_NOTE("LoadInstallationKey", path, KeyFileHint(path),
                       "[LoadInstallationKey] no message key: {} {} (enciphered exchanges will fail)", path, error);
        return;
    }
    WarnWhenOthersMayRead(path);
    Install(k);
}

ErrorCode MessageKeyHolder::ReloadInstallationKey(const std::string& folder)
{
    const std::string path = folder + "message.key";
    MessageKey k;
    std::string error;
    if (!LoadMessageKey(path, k, error)) {
        LOG_ERROR_NOTE("ReloadInstallationKey", path, KeyFileHint(path),
                       "[ReloadInstallationKey] message key not reloaded: {} {} (the key in use is kept)", path,
                       error);
        return ErrorCode(kKeyKept, error);
    }
    WarnWhenOthersMayRead(path);
    // The same pair again (the usual reload) is not installed twice: every installed key
    // stays in memory as long as the holder.
    const MessageKey& current = Current();
    // The validity test comes first, so after a failed start a good file is installed.
    if (!(current.valid && current.key == k.key && current.iv == k.iv))
        Install(k);
    return ErrorCode();
}
