#pragma once
// The running terminal's status as an operator reads it: vudazur-status --json against the
// terminal's lock folder.

#include <chrono>
#include <functional>
#include <string>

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

}  // namespace vztest
