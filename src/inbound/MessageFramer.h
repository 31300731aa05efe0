#pragma once
// Cuts the byte stream of one TCP connection into messages.
//
// TCP keeps no message boundaries: one request may arrive in several pieces and several
// requests may arrive in one. The framer buffers what arrived and hands over each complete
// top-level JSON object or array (braces and brackets counted outside strings); whitespace
// and NUL bytes between values are skipped. Buffered bytes that start with anything else
// (a scalar, garbage) are handed over at once as they are, so that the handler reports
// them. An incomplete value waits for more bytes up to `kMaxMessage`; beyond that the
// buffer is dropped and framing starts afresh with the next arrival.

#include <cstddef>
#include <string>
#include <vector>

class MessageFramer {
public:
    static constexpr size_t kMaxMessage = 64 * 1024;

    // Appends an arrival and moves every message it completes to `out` (in order).
    // Returns the number of bytes dropped because an incomplete value grew over the limit
    // (0 normally).
    size_t Feed(const char* data, size_t len, std::vector<std::string>& out);
    // What is left at the end of the stream, blanks skipped; empty when nothing is left.
    std::string TakeRest();
    // Bytes waiting for the rest of a value.
    size_t Pending() const { return buf_.size() - start_; }

private:
    void Extract(std::vector<std::string>& out);
    void Reset();

    std::string buf_;
    size_t start_ = 0;     // first byte not yet handed over
    // Scan state of the value that starts at start_.
    size_t scan_ = 0;      // next byte to look at
    int depth_ = 0;
    bool inString_ = false;
    bool escape_ = false;
};
