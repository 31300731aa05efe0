#pragma once
// The handler of one inbound voice request, shared by the TCP and the HTTP server: opens
// the envelope, deciphers the inner message, and queues the announcement it asks for (or
// the configuration pull). One object per message, on the caller's stack.

#include <cstdint>
#include <string>
#include <vector>

#include <json/value.h>

#include "inbound/HandlerDeps.h"
#include "inbound/InboundCounters.h"
#include "shell/threads/TickCount.h"

class SocketMsgHandler {
public:
    // `origin` says where the message came from ("tcp 10.1.2.3:50000"), for the
    // announcement it asks for; `source` is the peer's address alone, whose share of the
    // play queue the announcement takes (empty: the terminal's own, never refused).
    explicit SocketMsgHandler(const HandlerDeps& deps, std::string origin = std::string(),
                              std::string source = std::string())
        : deps_(deps), origin_(std::move(origin)), source_(std::move(source)), receivedNs_(MonotonicNs())
    {
    }

    // True when the message was understood (see the action table in HandleAction) and what
    // it asked for was taken: false also when the play queue refused its announcement.
    bool Parse(const std::string& data);

    int32_t action() const { return action_; }
    const Json::Value& body() const { return body_; }

    // The seat codes of a seat text in the system's code page, one code per character:
    // every character when the seat switch is on, else the last three (all of them when the
    // text is shorter).
    static std::vector<std::string> ExpandSeat(const std::string& seat, bool seatOn);

private:
    // Parse without the count of a turned-away message.
    bool Read(const std::string& data);
    // Notes why the message is turned away (counted once Parse returns false); false.
    bool Reject(Rejection why)
    {
        rejection_ = why;
        return false;
    }
    bool HandleAction();
    bool ParseConfigChangedMsg();
    bool ParseToBarMsg();
    bool ParseSeatMsg();
    bool ParseVoiceCodeMsg();
    bool ParseSeatCallMsg();
    std::string BodyString(const char* key) const;
    // Queues the announcement of `codes`, labelled with where it came from; a call without
    // any clip is not played but still ends as an announcement ("clip missing"). False when
    // the play queue refused it (full, or the source's share taken).
    bool QueueCodes(std::vector<std::string> codes);

    const HandlerDeps& deps_;
    const std::string origin_;
    const std::string source_;
    const int64_t receivedNs_;  // when the message arrived (MonotonicNs)
    int32_t action_ = 0;
    Json::Value body_;
    Rejection rejection_ = Rejection::Incomplete;
};
