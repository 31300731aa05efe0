#pragma once
// The HTTP push server's listener: it serves POST only (any letter case); the network layer
// answers every other method 405 "Method not allowed" without handing its body on. Each POST
// body goes to a fresh SocketMsgHandler; a POST whose body is accepted (or that has none) is
// answered 200 "ZAZaza Server OK"; a rejected body gets no reply.

#include <atomic>
#include <cstdint>

#include "inbound/HandlerDeps.h"
#include "inbound/PeerOrigins.h"

#include "inbound/net/IHttpServerListener.h"

class CHttpServerListenerImpl : public IHttpServerListener {
public:
    explicit CHttpServerListenerImpl(const HandlerDeps& deps) : deps_(deps) {}

    void OnAccept(uint64_t connId, const NetPeer& peer) override;
    bool AllowsMethod(const std::string& method) const override;
    bool OnBody(uint64_t connId, const std::string& body) override;
    HttpReply OnMessageComplete(uint64_t connId, const std::string& method, std::string_view target) override;
    void OnSendFailed(uint64_t connId, const std::string& error) override;
    void OnParseError(uint64_t connId, int code, const std::string& desc) override;
    void OnClose(uint64_t connId) override;

    // Bodies handed to the handler so far (benchmarks and tests).
    uint64_t Handled() const { return handled_.load(std::memory_order_relaxed); }

private:
    const HandlerDeps deps_;
    PeerOrigins origins_{"http"};
    std::atomic<uint64_t> handled_{0};
};
