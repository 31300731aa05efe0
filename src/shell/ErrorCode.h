#pragma once
#include <cstdint>
#include <string>
#include <utility>

// The result of an operation that can fail in more than one way: 0 = success, otherwise the
// error value of the failed step, from the failing subsystem's list (HttpError for the HTTP
// client and, as ECodeEx, a configuration pull, backend/IHttpClient.h; AudioError for the
// audio engine, playback/AudioEngine.h); the message says what failed in words (the address,
// the device, the system's reason), empty on success.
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
