#include "inbound/net/MessageFramer.h"

#include <algorithm>

namespace {
bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\0';
}

// True when the arrival's first non-blank byte is '{', followed by blanks and "info": the
// start of an envelope, which never occurs inside one (its Base64 text has no '{' or '"').
bool BeginsEnvelope(const char* data, size_t len)
{
    static constexpr char kKey[] = "\"info\"";
    static constexpr size_t kKeyLen = sizeof(kKey) - 1;
    size_t i = 0;
    while (i < len && IsBlank(data[i]))
        ++i;
    if (i == len || data[i] != '{')
        return false;
    ++i;
    while (i < len && IsBlank(data[i]))
        ++i;
    return len - i >= kKeyLen && std::equal(kKey, kKey + kKeyLen, data + i);
}
}  // namespace

size_t MessageFramer::Feed(const char* data, size_t len, std::vector<std::string>& out)
{
    if (len == 0)
        return 0;
    // A new envelope while a value is incomplete: the peer broke that one off.
    if (Pending() > 0 && BeginsEnvelope(data, len)) {
        out.push_back(buf_.substr(start_));
        Reset();
    }
    // Keep the buffer small: drop what was handed over before appending.
    if (start_ > 0 && start_ * 2 >= buf_.size()) {
        buf_.erase(0, start_);
        scan_ -= start_;
        start_ = 0;
    }
    buf_.append(data, len);
    Extract(out);
    if (Pending() > kMaxMessage) {
        const size_t dropped = Pending();
        Reset();
        return dropped;
    }
    return 0;
}

std::string MessageFramer::TakeRest()
{
    while (start_ < buf_.size() && IsBlank(buf_[start_]))
        ++start_;
    std::string rest = buf_.substr(start_);
    Reset();
    return rest;
}

void MessageFramer::Reset()
{
    buf_.clear();
    // Give back the memory of a large message; a connection that idles keeps nothing.
    if (buf_.capacity() > 4096)
        std::string().swap(buf_);
    start_ = scan_ = 0;
    depth_ = 0;
    inString_ = escape_ = false;
}

void MessageFramer::Extract(std::vector<std::string>& out)
{
    for (;;) {
        if (scan_ == start_) {
            // Between values: skip blanks, then look at what starts the next one.
            while (start_ < buf_.size() && IsBlank(buf_[start_]))
                ++start_;
            scan_ = start_;
            if (start_ == buf_.size()) {
                Reset();
                return;
            }
            const char first = buf_[start_];
            if (first != '{' && first != '[') {
                out.push_back(buf_.substr(start_));
                Reset();
                return;
            }
            depth_ = 0;
            inString_ = escape_ = false;
        }
        bool complete = false;
        const size_t size = buf_.size();
        size_t i = scan_;
        for (; i < size; ++i) {
            const char c = buf_[i];
            if (inString_) {
                if (escape_)
                    escape_ = false;
                else if (c == '\\')
                    escape_ = true;
                else if (c == '"')
                    inString_ = false;
                continue;
            }
            if (c == '"') {
                inString_ = true;
            } else if (c == '{' || c == '[') {
                ++depth_;
            } else if (c == '}' || c == ']') {
                if (--depth_ == 0) {
                    complete = true;
                    break;
                }
            }
        }
        if (!complete) {
            scan_ = size;
            return;
        }
        out.push_back(buf_.substr(start_, i + 1 - start_));
        start_ = scan_ = i + 1;
    }
}
