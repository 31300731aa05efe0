/*
 * Buffers a byte stream and cuts it into top-level JSON values. Feed appends an arrival and runs
 * Extract, which walks on from where the last scan stopped, so bytes already judged are not
 * scanned again. StartsMessage tells Extract when a brace inside an unfinished value opens a new
 * message instead. TakeRest, Discard and an oversize remainder all end in Reset, which leaves
 * framing between values.
 */
#include "inbound/net/MessageFramer.h"

#include <algorithm>
#include <cstring>

namespace {
bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\0';
}
}  // namespace

void MessageFramer::SetStartKey(const char* key)
{
    // A longer key is cut to kMaxStartKey, so two quotes and the terminator still fit: 1 + 16 + 1
    // + 1 = 19 bytes, the size of startKey_.
    const size_t n = std::min(std::strlen(key), kMaxStartKey);
    startKey_[0] = '"';
    std::memcpy(startKey_ + 1, key, n);
    startKey_[n + 1] = '"';
    startKey_[n + 2] = '\0';
    startKeyLen_ = n + 2;
}

size_t MessageFramer::Feed(const char* data, size_t len, std::vector<std::string>& out)
{
    if (len == 0)
        return 0;
    // Keep the buffer small: drop what was handed over before appending.
    if (start_ > 0 && start_ * 2 >= buf_.size()) {
        buf_.erase(0, start_);
        // scan_ is an index into the same buffer and never lies before start_, so it shifts by the
        // same amount without wrapping.
        scan_ -= start_;
        start_ = 0;
    }
    buf_.append(data, len);
    fed_ += len;
    Extract(out);
    // Checked after Extract, so only the unfinished remainder counts; a complete value has already
    // gone to `out`, whatever its size.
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

size_t MessageFramer::Discard()
{
    const size_t dropped = Pending();
    Reset();
    return dropped;
}

void MessageFramer::Reset()
{
    buf_.clear();
    // Give back the memory of a large message; a connection that idles keeps nothing.
    if (buf_.capacity() > 4096)
        std::string().swap(buf_);
    // fed_ is left alone, because PendingFrom counts from the framer's construction.
    start_ = scan_ = 0;
    depth_ = 0;
    inString_ = escape_ = false;
}

void MessageFramer::Extract(std::vector<std::string>& out)
{
    for (;;) {
        // Equal indices mean that no value is open; inside one, scan_ is always past its first
        // byte.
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
        bool cut = false;
        const size_t size = buf_.size();
        size_t i = scan_;
        for (; i < size; ++i) {
            const char c = buf_[i];
            if (c == '{' && i > start_) {
                // Tested before the string state, since a broken-off value may have left a string
                // open.
                const Mark mark = StartsMessage(i);
                if (mark == Mark::Undecided) {
                    // The rest of the mark is still on its way: look at this `{` again with
                    // the next piece, in the state before it.
                    scan_ = i;
                    return;
                }
                if (mark == Mark::Yes) {
                    cut = true;
                    break;
                }
            }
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
                // Bracket kinds are not compared: `{"a":[1]}` goes through depths 1, 2, 1, 0 and
                // ends at the last brace.
                if (--depth_ == 0) {
                    complete = true;
                    break;
                }
            }
        }
        if (cut) {
            // The peer broke the value off and began anew: the broken part goes over as it is.
            size_t end = i;
            while (end > start_ && IsBlank(buf_[end - 1]))
                --end;
            out.push_back(buf_.substr(start_, end - start_));
            // With both indices on the new brace, the next round resets depth and string state.
            // For `{"a": {"info"` the cut is at 6 and `{"a":` is handed over.
            start_ = scan_ = i;
            continue;
        }
        if (!complete) {
            scan_ = size;
            return;
        }
        out.push_back(buf_.substr(start_, i + 1 - start_));
        start_ = scan_ = i + 1;
    }
}

MessageFramer::Mark MessageFramer::StartsMessage(size_t at) const
{
    const size_t size = buf_.size();
    size_t i = at + 1;
    while (i < size && IsBlank(buf_[i]))
        ++i;
    for (size_t k = 0; k < startKeyLen_; ++k, ++i) {
        // Running out while all matched so far is undecided: `{"in` waits, `{"id` is a No.
        if (i == size)
            return Mark::Undecided;
        if (buf_[i] != startKey_[k])
            return Mark::No;
    }
    return Mark::Yes;
}
