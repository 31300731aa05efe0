#pragma once
// The TCP message server's listener: every message that arrives goes to a fresh
// SocketMsgHandler. Nothing is sent back.

#include <atomic>
#include <cstdint>

#include "inbound/HandlerDeps.h"
#include "inbound/PeerOrigins.h"

#include "inbound/net/ITcpServerListener.h"

class CListenerImpl : public ITcpServerListener {
public:
    explicit CListenerImpl(const HandlerDeps& deps) : deps_(deps) {}

    void OnAccept(uint64_t connId, const NetPeer& peer) override;
    // "info", or "action" with the plain-message test switch on.
    const char* MessageStartKey() const override;
    void OnReceive(uint64_t connId, const char* data, size_t len) override;
    void OnDropped(uint64_t connId, size_t len, DropReason why) override;
    void OnClose(uint64_t connId) override;

    // Messages handed to the handler so far (benchmarks and tests).
    uint64_t Handled() const { return handled_.load(std::memory_order_relaxed); }

private:
    const HandlerDeps deps_;
    PeerOrigins origins_{"tcp"};
    std::atomic<uint64_t> handled_{0};
};
