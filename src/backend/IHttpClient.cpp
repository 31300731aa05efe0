/*
 * Lets one thread cut short the attempts another is running, and splits an address text into host
 * and port. The retry loop checks the abort's deadline before each attempt and spends its delays
 * in the abort's pause, where a request wakes it. Flag and deadline change under one mutex.
 */
#include "backend/IHttpClient.h"

#include <cstdio>
#include <thread>

namespace ZaZaza {

void HttpAbort::Request(Clock::time_point deadline)
{
    std::lock_guard<std::mutex> lk(mutex_);
    // Reset leaves the old deadline in place, so it is compared only while a request stands.
    if (!requested_ || deadline < deadline_)
        deadline_ = deadline;
    requested_ = true;
    cv_.notify_all();
}

void HttpAbort::Reset()
{
    std::lock_guard<std::mutex> lk(mutex_);
    requested_ = false;
}

bool HttpAbort::Expired() const
{
    std::lock_guard<std::mutex> lk(mutex_);
    return requested_ && Clock::now() >= deadline_;
}

bool HttpAbort::Deadline(Clock::time_point& deadline) const
{
    std::lock_guard<std::mutex> lk(mutex_);
    if (requested_)
        deadline = deadline_;
    return requested_;
}

bool HttpAbort::Pause(std::chrono::milliseconds pause) const
{
    std::unique_lock<std::mutex> lk(mutex_);
    return !cv_.wait_for(lk, pause, [this] { return requested_; });
}

ErrorCode IHttpClient::Repeat(const RetryPolicy& retry, const std::function<ErrorCode()>& attempt,
                              const std::function<ErrorCode()>& abandoned) const
{
    int32_t n = retry.retries;
    for (;;) {
        if (abort_ && abort_->Expired())
            return abandoned();
        ErrorCode result = attempt();
        // With retries = 2, n runs 2, 1, 0 and the third failure is returned.
        if (result.code == 0 || result.code == HttpAbort::kAbandoned || n <= 0)
            return result;
        const std::chrono::milliseconds pause(retry.delayMs);
        if (abort_)
            abort_->Pause(pause);  // ends at once on a request to stop
        else
            std::this_thread::sleep_for(pause);
        --n;
    }
}

void IHttpClient::SetAddress(const std::string& address, bool secure)
{
    // The text stops at its first zero byte, as a C string would.
    const std::string text(address.c_str());
    char host[39] = {};
    unsigned short port = 0;
    // "backend:8080" gives "backend" and 8080; the width 38 leaves room for the terminating zero
    // in host.
    std::sscanf(text.c_str(), "%38[^:]%*[:]%hu", host, &port);
    host_ = host;
    port_ = port;
    secure_ = secure;
}

}  // namespace ZaZaza
