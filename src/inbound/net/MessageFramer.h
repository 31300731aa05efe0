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
//
// A peer that breaks off in the middle of a value and then writes its next request on the
// same connection must not lose it, even when both arrive in one piece (the peer's send
// buffer joins them): inside an unfinished value, `{` followed by blanks and the quoted start
// key (`"info"`, the envelope's one member; see SetStartKey) starts a new message wherever
// it stands, also inside a string, and the unfinished value before it is handed over as it
// stands, without its trailing blanks (the handler reports it). The enciphered envelope's
// Base64 text holds neither `{` nor `"`, so no real message is cut this way. A `{` too close
// to the end of what arrived to tell waits, unscanned, for the next piece. Text without the
// mark (garbage) is handed over after `kSilenceLimit` without an arrival (TakeRest).
//
// Not thread-safe: one framer belongs to one connection and is used by its handlers only.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class MessageFramer {
public:
    static constexpr size_t kMaxMessage = 64 * 1024;
    // How long an incomplete value may wait, from its last arrival, for its next piece. A
    // lost segment holds the rest of a message back until TCP resends it: after the
    // retransmission time-out, 1 s on a connection that has not yet measured its round trip,
    // doubling with each further loss, so two losses in a row delay it by about 3 s. Above
    // that a message that is merely late is never cut, and a peer that broke off is still
    // heard within seconds.
    static constexpr std::chrono::seconds kSilenceLimit{5};

    // The member name that opens every message: "info" (the default) for enciphered
    // envelopes, "action" for the plain inner messages of the test mode. At most
    // kMaxStartKey bytes.
    static constexpr size_t kMaxStartKey = 16;
    void SetStartKey(const char* key);

    // Appends an arrival and moves every message it completes to `out` (in order), and every
    // unfinished value that a new message cuts short. Returns the number of bytes dropped
    // because an incomplete value grew over the limit (0 normally).
    size_t Feed(const char* data, size_t len, std::vector<std::string>& out);
    // What is left at the end of the stream, blanks skipped; empty when nothing is left.
    // Also used when an incomplete value stayed silent over kSilenceLimit; framing then
    // starts afresh with the next arrival.
    std::string TakeRest();
    // Drops the unfinished value, as an oversize one is; returns its size. Framing starts
    // afresh with the next arrival.
    size_t Discard();
    // Bytes waiting for the rest of a value.
    size_t Pending() const { return buf_.size() - start_; }
    // Where the unfinished value begins, in bytes of the stream since the framer was made:
    // while Pending() > 0, a change means that a new value has begun.
    uint64_t PendingFrom() const { return fed_ - Pending(); }

private:
    enum class Mark { No, Yes, Undecided };

    void Extract(std::vector<std::string>& out);
    // Whether the `{` at `at` opens a new message (see above).
    Mark StartsMessage(size_t at) const;
    void Reset();

    char startKey_[kMaxStartKey + 3] = "\"info\"";  // the key in quotes
    size_t startKeyLen_ = 6;

    std::string buf_;
    uint64_t fed_ = 0;     // bytes appended since construction
    size_t start_ = 0;     // first byte not yet handed over
    // Scan state of the value that starts at start_.
    size_t scan_ = 0;      // next byte to look at
    int depth_ = 0;
    bool inString_ = false;
    bool escape_ = false;
};
