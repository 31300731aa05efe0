/*
 * Answers the status listener's requests by building a fresh reply for each. A completed request
 * is counted and passed to Reply, which picks the metrics, the JSON document or the page by path
 * and sets type and headers to match. Nothing is kept between requests but the counter.
 */
#include "app/StatusServer.h"

#include <ctime>

#include "app/ServerApp.h"
#include "app/StatusPage.h"
#include "shell/log/DebugTrace.h"

namespace {

// Every reply: never cached (each is the state now), never taken for another type.
const char kCommonHeaders[] = "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n";
// The page: nothing from anywhere else, no script, its own inline style only.
const char kPageHeaders[] =
    "Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'; img-src data:; "
    "frame-ancestors 'none'\r\n";

}  // namespace

NetLimits StatusServer::Limits()
{
    // At 16 connections per address, four addresses at their limit fill the total of 64. A request
    // has 10 seconds.
    NetLimits limits;
    limits.perAddress = 16;
    limits.total = 64;
    limits.heldBytes = 1024 * 1024;
    limits.requestLimit = std::chrono::milliseconds(10000);
    return limits;
}

StatusListener::StatusListener(ServerApp& app, const StatusReport& report,
                               std::chrono::system_clock::time_point startedAt)
    : app_(app), report_(report), metrics_(app, startedAt)
{
}

bool StatusListener::AllowsMethod(const std::string& method) const { return method == "GET" || method == "HEAD"; }

HttpReply StatusListener::MethodNotAllowed() const
{
    // A copy of the shared reply, so the Allow header is added to this one only.
    HttpReply reply = kMethodNotAllowed;
    reply.headers = "Allow: GET, HEAD\r\n";
    return reply;
}

HttpReply StatusListener::OnMessageComplete(uint64_t, const std::string&, std::string_view target)
{
    // Relaxed is enough: the number stands alone and no other data is published through it.
    handled_.fetch_add(1, std::memory_order_relaxed);
    return Reply(target);
}

HttpReply StatusListener::Reply(std::string_view target) const
{
    // "/metrics?x=1" is matched as "/metrics". Without a '?' find gives npos, and substr then
    // takes the whole target.
    const std::string_view path = target.substr(0, target.find('?'));
    HttpReply reply{200, "OK", kCommonHeaders};
    if (path == "/metrics") {
        reply.contentType = MetricsReport::kContentType;
        reply.body = metrics_.Text();
    } else if (path == "/status.json") {
        reply.contentType = "application/json";
        reply.body = report_.Line() + "\n";
    } else if (path == "/" || path == "/index.html") {
        // Appended, so the page keeps the common headers as well.
        reply.headers += kPageHeaders;
        reply.contentType = "text/html; charset=utf-8";
        reply.body = StatusPage(app_, report_).Html(time(nullptr));
    } else {
        reply.status = 404;
        reply.reason = "Not found";
        reply.contentType = "text/plain; charset=utf-8";
        reply.body = "not found: the status listener serves /, /status.json and /metrics\n";
    }
    return reply;
}

void StatusListener::OnSendFailed(uint64_t connId, const std::string& error)
{
    DebugTrace("[tid=%lu] [StatusListener] connid:%lu send failed: %s", CurrentThreadId(),
               static_cast<unsigned long>(connId), error.c_str());
}

void StatusListener::OnParseError(uint64_t connId, int code, const std::string& desc)
{
    DebugTrace("[tid=%lu] [StatusListener] connid:%lu request abandoned: %d %s", CurrentThreadId(),
               static_cast<unsigned long>(connId), code, desc.c_str());
}
