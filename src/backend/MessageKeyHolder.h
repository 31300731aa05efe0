#pragma once
// The message key a running terminal uses: installed at start, replaced by a reload, read by
// every inbound message, every request to the backend and the status query. The application
// object owns the one the terminal runs with and hands it to its parts; a test or a tool may
// hold one of its own.
//
// Threads: Current() may be called on any thread at any time, without a lock: every key ever
// installed stays alive as long as the holder, so a reference it handed out never dangles
// (a reload replaces the current pointer, not the key a reader holds). Installs, on any
// thread, are serialised by a lock. Lifetime: the holder outlives every reader (the servers
// and the control socket stop before the application object's parts go).

#include <atomic>
#include <deque>
#include <mutex>
#include <string>

#include "shell/ErrorCode.h"
#include "backend/MessageKey.h"

class MessageKeyHolder {
public:
    // A reload's code when the file could not be used (the key in use is kept).
    static constexpr int64_t kKeyKept = 1;

    // Holds no key (not valid) until one is installed.
    MessageKeyHolder() = default;
    MessageKeyHolder(const MessageKeyHolder&) = delete;
    MessageKeyHolder& operator=(const MessageKeyHolder&) = delete;

    void Install(const MessageKey& k);
    const MessageKey& Current() const { return *current_.load(std::memory_order_acquire); }

    // Start-up: loads <folder>message.key and installs it. Logs an error line when the file
    // is missing or malformed (no valid key is installed then: the enciphered exchanges fail,
    // the plain debug modes still work) and a warning line when group or others may read it.
    void LoadInstallationKey(const std::string& folder);
    // A reload: loads <folder>message.key again and installs it (the same pair as the current
    // one is not installed twice). A file that is missing or malformed leaves the key in use
    // as it is (a working terminal keeps working): kKeyKept with the reason as the message,
    // and an error line with the operator's hint, as at start. Code 0 when the file's key is
    // in use (the same warning as at start when group or others may read it).
    ErrorCode ReloadInstallationKey(const std::string& folder);
    // The file the key comes from (<folder>message.key), as LoadInstallationKey named it at
    // start, before any reader runs; "message.key" when the key was installed otherwise.
    const std::string& File() const { return file_; }

private:
    std::mutex installMutex_;
    std::deque<MessageKey> keys_;  // every key installed; a deque never moves its elements
    const MessageKey noKey_{};
    std::atomic<const MessageKey*> current_{&noKey_};
    std::string file_ = "message.key";  // set once at start, read only after
};
