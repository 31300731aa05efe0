#pragma once
// The service manager's notification socket (systemd's NOTIFY_SOCKET protocol): READY=1 once
// the terminal serves, STATUS= lines, WATCHDOG=1 from the timetable tick, RELOADING=1 (with
// the monotonic time) when a reload begins and READY=1 again when it is done, STOPPING=1 at
// the start of the teardown. Without NOTIFY_SOCKET in the environment (started by hand, or by a
// unit that is not Type=notify) every call does nothing.
//
// Threads: any; each call sends one datagram on a socket of its own (no state is shared
// once constructed). Lifetime: the program's; made once at start.

#include <string>

class ServiceNotify {
public:
    // Reads NOTIFY_SOCKET (a path, or '@' for an abstract name) and WATCHDOG_USEC.
    ServiceNotify();

    bool Enabled() const { return !address_.empty(); }
    // Whether the service manager wants WATCHDOG=1 (it set WATCHDOG_USEC for this process).
    bool WatchdogWanted() const { return watchdog_; }

    void Ready(const std::string& status) const;
    void Status(const std::string& status) const;
    void Watchdog() const;
    void Stopping() const;
    // A reload begins: RELOADING=1 with MONOTONIC_USEC= (CLOCK_MONOTONIC in microseconds), as
    // a Type=notify-reload manager expects; Ready() tells that it is done.
    void Reloading() const;

    // Sends `text` as one datagram; false when there is no socket or the send fails.
    bool Send(const std::string& text) const;

private:
    std::string address_;  // as given, '@' kept for an abstract name
    bool watchdog_ = false;
};
