#pragma once
#include <cstdint>
#include <string>

// Result of every HTTP client call (and, as ECodeEx, of a configuration pull): 0 = success,
// otherwise the error value of the failed step (libcurl's code for the client); the message
// is text for the caller's logs and stays empty from the client.
class ErrorCode {
public:
    ErrorCode() = default;
    ErrorCode(int64_t c, std::string m) : code(c), message(std::move(m)) {}
    virtual ~ErrorCode() = default;
    ErrorCode(const ErrorCode&) = default;
    ErrorCode& operator=(const ErrorCode&) = default;

    int64_t code = 0;
    std::string message;
};
