#pragma once
// The read-only status listener: an HTTP server of the terminal's own network layer, off unless
// an address is set ([status] listen, or --status-listen), that answers GET and HEAD on three
// paths:
//   /metrics       the metrics in the Prometheus text format (MetricsReport)
//   /status.json   the status document, the same as vudazur-status --json prints (StatusReport)
//   /              the status page: today at a glance (StatusPage)
// Any other path gets 404; any other method 405 with "Allow: GET, HEAD", and nothing else
// happens (a body is read and dropped). Nothing it serves changes the terminal. It shows
// announcement texts and codes, never the message key.
//
// Its connections are held to limits of their own (kStatusLimits): a handful of scrapers
// and browsers, not the peers of a hall.
//
// Threads: the listener's callbacks run on the server's pool threads and read the live parts
// as the status report does. Lifetime: owned by the application object, stopped before the
// parts it reads are taken down.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/MetricsReport.h"
#include "app/StatusReport.h"
#include "inbound/net/IHttpServerListener.h"
#include "inbound/net/NetLimits.h"
#include "inbound/net/NetServer.h"
#include "inbound/net/ServerHost.h"

class ServerApp;

class StatusListener : public IHttpServerListener {
public:
    StatusListener(ServerApp& app, const StatusReport& report, std::chrono::system_clock::time_point startedAt);

    void OnAccept(uint64_t, const NetPeer&) override {}
    bool AllowsMethod(const std::string& method) const override;
    HttpReply MethodNotAllowed() const override;
    bool OnBody(uint64_t, const std::string&) override { return true; }  // ignored
    HttpReply OnMessageComplete(uint64_t connId, const std::string& method, std::string_view target) override;
    void OnSendFailed(uint64_t connId, const std::string& error) override;
    void OnParseError(uint64_t connId, int code, const std::string& desc) override;
    void OnClose(uint64_t) override {}

    // Requests answered so far (tests).
    uint64_t Handled() const { return handled_.load(std::memory_order_relaxed); }

    // The reply to a GET of `target` (a path, with or without a query).
    HttpReply Reply(std::string_view target) const;

private:
    ServerApp& app_;
    const StatusReport report_;
    const MetricsReport metrics_;
    std::atomic<uint64_t> handled_{0};
};

class StatusServer : public ServerHost<HttpNetServer, StatusListener> {
public:
    // The status listener's limits: a few connections, small requests, soon answered.
    static NetLimits Limits();

    StatusServer(ServerApp& app, const StatusReport& report, std::chrono::system_clock::time_point startedAt)
        : ServerHost("StatusServer", app, report, startedAt)
    {
        SetLimits(Limits());
    }
};
