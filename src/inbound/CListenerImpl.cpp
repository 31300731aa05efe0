/*
 * Passes the network layer's TCP events on to SocketMsgHandler. OnAccept stores the peer's address
 * under its connection id, OnReceive looks it up to label the message and parses that message on
 * the calling thread, and OnClose removes the entry. Dropped input reaches no handler: it is
 * traced, and logged at a limited rate.
 */
#include "inbound/CListenerImpl.h"

#include <string>

#include "inbound/SocketMsgHandler.h"
#include "inbound/net/MessageFramer.h"
#include "shell/log/DebugTrace.h"
#include "shell/log/Log.h"
#include "shell/settings/ServerCfg.h"
#include "shell/text/TextConv.h"

void CListenerImpl::OnAccept(uint64_t connId, const NetPeer& peer)
{
    // Done before the trace check, since origins are needed with tracing off too. A peer whose
    // address could not be read is stored as well, with the scheme alone as its origin.
    origins_.Remember(connId, peer);
    if (!IsTraceEnabled())
        return;
    if (peer.ok)
        DebugTraceW(L"[tid=%lu] [CListenerImpl::OnAccept] connid=%llu remoteip=%ls", CurrentThreadId(),
                    static_cast<unsigned long long>(connId), AnsiToWide(peer.ip).c_str());
    else
        DebugTraceW(L"[tid=%lu] [CListenerImpl::OnAccept] get remote addr fail:connid=%llu err=%ls",
                    CurrentThreadId(), static_cast<unsigned long long>(connId), AnsiToWide(peer.error).c_str());
}

// Follows the same switch as SocketMsgHandler::Read: with it on, the bytes are the inner message,
// which holds "action"; otherwise they are an envelope holding "info".
const char* CListenerImpl::MessageStartKey() const { return deps_.settings.socketnomm() ? "action" : "info"; }

void CListenerImpl::OnReceive(uint64_t connId, const char* data, size_t len)
{
    const std::string bytes(data, len);
    // The thread id costs a system call: only ask for it when someone listens.
    if (IsTraceEnabled())
        DebugTrace("[tid=%lu] [CListenerImpl::OnReceive]connid=%llu \n", CurrentThreadId(),
                   static_cast<unsigned long long>(connId));
    std::string source;
    // One lookup fills both texts; an unknown connection gives "tcp" and an empty source.
    std::string origin = origins_.Origin(connId, &source);
    SocketMsgHandler handler(deps_, std::move(origin), std::move(source));
    handler.Parse(bytes);
    // Counts rejected messages too, as Parse's result is not used.
    handled_.fetch_add(1, std::memory_order_relaxed);
}

void CListenerImpl::OnDropped(uint64_t connId, size_t len, DropReason why)
{
    if (why == DropReason::PortFull) {
        DebugTrace("[tid=%lu] [CListenerImpl::OnReceive] connid=%llu unfinished message dropped, the port holds too "
                   "much:%zu",
                   CurrentThreadId(), static_cast<unsigned long long>(connId), len);
        // Static, so all connections share it; separate from the gate below, so one kind of drop
        // does not use up the other's log allowance.
        static RateGate fullGate;
        if (LogFloodedKindNow(fullGate, "CListenerImpl::OnReceive", "unfinished message dropped"))
            LOG_ERROR("CListenerImpl::OnReceive",
                      "[CListenerImpl::OnReceive] connid={} unfinished message dropped:{} (the port's connections "
                      "hold their limit of unfinished bytes)",
                      connId, len);
        return;
    }
    DebugTrace("[tid=%lu] [CListenerImpl::OnReceive] connid=%llu message over %zu bytes dropped:%zu",
               CurrentThreadId(), static_cast<unsigned long long>(connId), MessageFramer::kMaxMessage, len);
    // A stream of garbage drops a value every 64 KiB: the log keeps a few a second.
    static RateGate gate;
    if (LogFloodedKindNow(gate, "CListenerImpl::OnReceive", "message dropped"))
        LOG_ERROR("CListenerImpl::OnReceive", "[CListenerImpl::OnReceive] connid={} message over {} bytes dropped:{}",
                  connId, MessageFramer::kMaxMessage, len);
}

void CListenerImpl::OnClose(uint64_t connId) { origins_.Forget(connId); }
