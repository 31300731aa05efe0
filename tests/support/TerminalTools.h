#pragma once
// The tools run against a running terminal as an operator and a peer run them: the status
// (vudazur-status --json against the terminal's lock folder) and a call (vudazur-send).

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <json/value.h>

namespace vztest {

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

}  // namespace vztest
