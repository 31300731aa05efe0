#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

// What a "bgip" value is: none, an IPv4 address, a host name (looked up at each pull), or
// neither (the pull cannot reach it).
enum class BackendAddressKind { None, Ipv4, HostName, Invalid };
BackendAddressKind ClassifyBackendAddress(const std::string& bgip);

// A listening address "IPV4:PORT" (the status listener's): false with the reason in `error`
// for anything else (a host name is not looked up; port 1-65535).
bool ParseListenAddress(const std::string& text, std::string& address, uint16_t& port, std::string& error);

// The local settings of "Vudazuruzorav.ini": read at start-up and again on a reload
// (Reread), read in between from any thread. The main window saves the operator's settings
// into the file through SaveParam; the values held here stay as read.
//
// Threads: the getters run on the inbound threads, the pull worker, the main loop and the
// window; ParseCfg and Reread on the main thread. Locks: `lock_` guards the values, held only
// to copy them in or out (the getters return copies); no other lock is taken under it. A
// parse builds the whole new set of values first and puts it in place at once, so a reader
// sees either the old settings or the new ones.
class ServerCfg {
public:
    // True when a backend address was found. Without one, the other values keep their
    // defaults (the switches are read only after an address was found).
    bool ParseCfg(const std::string& path);
    // Reads the file of the last ParseCfg (or `fallbackPath` when there was none) again, as
    // ParseCfg does. A file that cannot be used (gone, not a regular file, not readable)
    // changes nothing: false, with the reason in `reason`. True otherwise, whether an address was
    // found or not (see ParseCfg).
    bool Reread(const std::string& fallbackPath, std::string& reason);

    std::string bgip() const;
    std::string scname() const;
    bool localconfig() const;
    bool saveconfig() const;
    // Read for every inbound message: without the lock.
    bool socketnomm() const { return socketnomm_.load(std::memory_order_relaxed); }
    std::string path() const;
    // [status] listen: where the read-only status listener listens ("ADDRESS:PORT"); empty:
    // it is off. Read whether or not a backend address was found.
    std::string statusListen() const;
    // [config] keep: whether the backend's configuration is kept in a stored copy (default
    // on; keep=0 turns it off). Read whether or not a backend address was found.
    bool keepConfig() const;

    // Writes `key` into section "param" of the settings file. False, with an error line in
    // the log naming the file, when the file cannot be written.
    bool SaveParam(const std::string& key, const std::string& value) const;

    // For tests and tools that build a configuration without a file.
    void SetForTest(const std::string& bgip, bool localconfig, bool saveconfig, bool socketnomm)
    {
        std::lock_guard<std::mutex> lk(lock_);
        values_.bgip = bgip;
        values_.localconfig = localconfig;
        values_.saveconfig = saveconfig;
        values_.socketnomm = socketnomm;
        socketnomm_.store(socketnomm, std::memory_order_relaxed);
    }

private:
    struct Values {
        std::string bgip;
        std::string scname;
        bool localconfig = false;
        bool saveconfig = false;
        bool socketnomm = false;
        std::string statusListen;
        bool keepConfig = true;
        std::string path;
    };

    mutable std::mutex lock_;
    Values values_;  // guarded by lock_
    std::atomic<bool> socketnomm_{false};  // values_.socketnomm, set with it
};
