#pragma once
// The handler of one inbound voice request, shared by the TCP and the HTTP server: opens
// the envelope, deciphers the inner message, and queues the announcement it asks for (or
// the configuration pull). One object per message, on the caller's stack.

#include <cstdint>
#include <string>
#include <vector>

#include <json/value.h>

class SocketMsgHandler {
public:
    SocketMsgHandler() = default;

    // True when the message was understood (see the action table in HandleAction).
    bool Parse(const std::string& data);

    int32_t action() const { return action_; }
    const Json::Value& body() const { return body_; }

    // The seat codes of a seat text: every character when the seat switch is on, else the
    // last three bytes (all of them when the text is shorter).
    static std::vector<std::string> ExpandSeat(const std::string& seat);

private:
    bool HandleAction();
    bool ParseConfigChangedMsg();
    bool ParseToBarMsg();
    bool ParseSeatMsg();
    bool ParseVoiceCodeMsg();
    bool ParseSeatCallMsg();
    std::string BodyString(const char* key) const;

    int32_t action_ = 0;
    Json::Value body_;
};
