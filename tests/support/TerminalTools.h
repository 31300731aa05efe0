#pragma once
// The tools run against a running terminal as an operator and a peer run them: the status
// (vudazur-status --json against the terminal's lock folder) and a call (vudazur-send).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <json/value.h>

#include "TestSupport.h"

namespace vztest {

// The local clock text ("HH:MM") `minutes` from now (negative: before now).
std::string ClockIn(int minutes);

// The demo's voice configuration (seat codes character by character, the quiet period
// 22:00-06:30 at 30%, the timed entries attention1 and xiaji, the in-turn entry tobar2 with two
// windows) with every minute of its timetable 10 to 12 hours away from the local time now, so
// that the tick speaks none of it while a test runs, whatever the hour. `inTurnBegin`, when
// given, receives the in-turn entry's first begin ("HH:MM").
std::string DemoSectionsAwayFromNow(std::string* inTurnBegin = nullptr);

// The backend simulator (vudazur-backend) on `port` of the loopback, serving `sections` in
// the envelope of the test key; stopped (SIGTERM) when the object goes.
class BackendSimulator {
public:
    BackendSimulator(uint16_t port, const std::string& sections);
    ~BackendSimulator();
    BackendSimulator(const BackendSimulator&) = delete;
    BackendSimulator& operator=(const BackendSimulator&) = delete;

    bool listening() const { return listening_; }  // it said so within 20 s of its start
    Child& child() { return *child_; }

private:
    TempDir home_;
    std::unique_ptr<Child> child_;
    bool listening_ = false;
};

struct StatusRun {
    int code = -1;  // the tool's exit code (-1: it did not end in time)
    std::string out;
    std::string err;
    Json::Value json;  // the document; null unless the tool printed an object
};

// vudazur-status --lock-dir `lockDir` --json, once.
StatusRun QueryStatus(const std::string& lockDir);

// Asks until the status satisfies `cond` or `timeout` passes; the last document seen (null
// when none was given).
Json::Value WaitStatus(const std::string& lockDir, const std::function<bool(const Json::Value&)>& cond,
                       std::chrono::milliseconds timeout);

// vudazur-send --home `keyHome` --port `port` [--http] `args`: its exit code (-1: it did not
// end within 10 s) and standard error.
struct SendRun {
    int code = -1;
    std::string err;
};
SendRun RunSend(const std::string& keyHome, uint16_t port, const std::vector<std::string>& args, bool http = false);

// One HTTP/1.1 request to the loopback `port` on a connection of its own ("Connection: close"),
// read to the end within 10 s; status 0 when nothing came.
struct HttpResponse {
    int status = 0;
    std::string head;
    std::string body;
};
HttpResponse HttpRequest(uint16_t port, const std::string& method, const std::string& target,
                         const std::string& body = "");

// The value of one sample of a metrics text ("name{labels}" as written), or -1 when absent.
double MetricSample(const std::string& metrics, const std::string& series);

}  // namespace vztest
