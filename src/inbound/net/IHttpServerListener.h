#pragma once
// Callbacks of the HTTP network server (HttpNetServer). They run on the server's pool
// threads; the callbacks of one connection never run at the same time. None runs once
// HttpNetServer::Stop has returned.

#include <cstdint>
#include <string>
#include <string_view>

#include "inbound/net/NetPeer.h"

// The reply the server sends for a complete request: the status line, more header lines
// when there are any, and the body with its type (none: "Content-Length: 0"). To a HEAD
// request the server sends the same head (with the body's length) without the body.
struct HttpReply {
    unsigned status = 200;
    std::string reason;
    // Each line ending in "\r\n" (e.g. "Cache-Control: no-store\r\n").
    std::string headers{};
    std::string contentType{};
    std::string body{};
};

// The reply to a request whose method the listener does not serve. Such a request does
// nothing else: its body is read (to keep the connection in step) and thrown away, and no
// callback but OnAccept/OnClose sees it.
inline const HttpReply kMethodNotAllowed{405, "Method not allowed"};

class IHttpServerListener {
public:
    virtual ~IHttpServerListener() = default;
    // A connection was accepted (one that the connection limits refuse is never told).
    virtual void OnAccept(uint64_t connId, const NetPeer& peer) = 0;
    // Whether requests with this method (the text as the client wrote it) are served; the
    // others are answered kMethodNotAllowed by the server itself.
    virtual bool AllowsMethod(const std::string& method) const = 0;
    // The reply to a request of another method: kMethodNotAllowed unless the listener says
    // more (the methods it serves, in an Allow header).
    virtual HttpReply MethodNotAllowed() const { return kMethodNotAllowed; }
    // The whole body of a request, when it has one (never empty). False abandons the
    // request: no reply, the connection is closed.
    virtual bool OnBody(uint64_t connId, const std::string& body) = 0;
    // The request, of a method the listener serves, is complete (and its body, if any,
    // accepted): the reply to send. `method` is the method text as the client wrote it,
    // `target` the request target as it came (path and query).
    virtual HttpReply OnMessageComplete(uint64_t connId, const std::string& method, std::string_view target) = 0;
    // The reply could not be sent; the connection is closed.
    virtual void OnSendFailed(uint64_t connId, const std::string& error) = 0;
    // The request could not be parsed (bad syntax, header or body over its limit, peer
    // gone mid-request), or it broke a limit of NetLimits (not complete within the request
    // time: ETIMEDOUT; its buffers would take the port over the held bytes: ENOBUFS); the
    // request is abandoned and the connection closed.
    virtual void OnParseError(uint64_t connId, int code, const std::string& desc) = 0;
    virtual void OnClose(uint64_t connId) = 0;
};
