/*
 * Ties each connection's peer to the message bodies that arrive on it. Accepting records the peer
 * under the connection id, each non-empty body looks its origin up and gets a message handler of
 * its own, and closing drops the record. The reply text is fixed and does not depend on how the
 * body was parsed.
 */
#include "inbound/CHttpServerListenerImpl.h"

#include <strings.h>

#include "inbound/SocketMsgHandler.h"
#include "shell/log/DebugTrace.h"
#include "shell/text/TextConv.h"

void CHttpServerListenerImpl::OnAccept(uint64_t connId, const NetPeer& peer)
{
    // Recorded even when peer.ok is false; that flag only holds back the trace.
    origins_.Remember(connId, peer);
    // The thread id costs a system call: traces are only formatted when someone listens.
    if (peer.ok && IsTraceEnabled())
        DebugTraceW(L"[tid=%lu] [OnAccept] connid:%lu ip:%ls port:%d", CurrentThreadId(),
                    static_cast<unsigned long>(connId), AnsiToWide(peer.ip).c_str(), static_cast<int>(peer.port));
}

bool CHttpServerListenerImpl::OnBody(uint64_t connId, const std::string& body)
{
    if (IsTraceEnabled())
        DebugTrace("[tid=%lu] [OnBody] len:%d", CurrentThreadId(), static_cast<int>(body.size()));
    if (body.empty())
        return false;
    std::string source;
    std::string origin = origins_.Origin(connId, &source);
    SocketMsgHandler handler(deps_, std::move(origin), std::move(source));
    const bool ok = handler.Parse(body);
    // Counts bodies that failed to parse too, but not empty ones. Relaxed order is enough for a
    // bare count that publishes no other data.
    handled_.fetch_add(1, std::memory_order_relaxed);
    if (!ok) {
        DebugTrace("[tid=%lu] [OnBody] parse fail!", CurrentThreadId());
        return false;
    }
    return true;
}

bool CHttpServerListenerImpl::AllowsMethod(const std::string& method) const
{
    // The comparison ignores case, so "post" passes as well; other methods are refused.
    return strcasecmp(method.c_str(), "POST") == 0;
}

HttpReply CHttpServerListenerImpl::OnMessageComplete(uint64_t, const std::string&, std::string_view)
{
    return HttpReply{200, "ZAZaza Server OK"};
}

void CHttpServerListenerImpl::OnSendFailed(uint64_t connId, const std::string& error)
{
    DebugTrace("[tid=%lu] [OnMessageComplete] connid:%d err:%s", CurrentThreadId(), static_cast<int>(connId),
               error.c_str());
}

void CHttpServerListenerImpl::OnParseError(uint64_t, int code, const std::string& desc)
{
    DebugTrace("[tid=%lu] [OnParseError] code:%d err:%s", CurrentThreadId(), code, desc.c_str());
}

void CHttpServerListenerImpl::OnClose(uint64_t connId) { origins_.Forget(connId); }
