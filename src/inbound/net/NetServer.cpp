/*
 * Joins a listener and a session type to a NetCore, which does the network work; most members here
 * just forward to it. Start adds the one step of its own: a handler that turns each accepted
 * socket into a session, asks the core to admit it and lets it begin if it was admitted. Limits
 * and counters go to the core beforehand, and a failed Start is explained by the error number and
 * text read back from it.
 */
#include "inbound/net/NetServer.h"

#include <utility>

#include "inbound/net/HttpSession.h"
#include "inbound/net/IHttpServerListener.h"
#include "inbound/net/ITcpServerListener.h"
#include "inbound/net/NetCore.h"
#include "inbound/net/TcpSession.h"

// A thread count of 0 is replaced before the core is built by PoolFor's answer for the session's
// kRequestReply, which is false for TcpSession.
template <class ListenerT, class SessionT>
NetServer<ListenerT, SessionT>::NetServer(ListenerT& listener, size_t threads)
    : listener_(listener),
      core_(std::make_unique<NetCore>(threads != 0 ? threads : NetCore::PoolFor(SessionT::kRequestReply)))
{
}

template <class ListenerT, class SessionT>
NetServer<ListenerT, SessionT>::~NetServer()
{
    Stop();
}

template <class ListenerT, class SessionT>
bool NetServer<ListenerT, SessionT>::Start(const std::string& address, uint16_t port)
{
    // The handler captures these two references instead of this, so the listener and the core must
    // outlive its last run. It makes the session through make_shared because TcpSession's Begin
    // calls shared_from_this, which needs an owning shared_ptr.
    ListenerT& listener = listener_;
    NetCore& core = *core_;
    return core_->Start(address, port, [&listener, &core](ConnSocket&& socket, uint64_t id, const NetPeer& peer) {
        auto session = std::make_shared<SessionT>(std::move(socket), id, peer, listener, core);
        // A refused connection goes with its session here: closed, and never told to the
        // listener.
        if (core.Admit(id, peer, session, session->Idleness()))
            session->Begin();
    });
}

template <class ListenerT, class SessionT>
void NetServer<ListenerT, SessionT>::SetLimits(const NetLimits& limits)
{
    core_->SetLimits(limits);
}

template <class ListenerT, class SessionT>
void NetServer<ListenerT, SessionT>::SetCounters(NetCounters* counters)
{
    core_->SetCounters(counters);
}

template <class ListenerT, class SessionT>
void NetServer<ListenerT, SessionT>::Stop()
{
    core_->Stop();
}

template <class ListenerT, class SessionT>
int NetServer<ListenerT, SessionT>::GetLastError() const
{
    return core_->LastError();
}

template <class ListenerT, class SessionT>
std::string NetServer<ListenerT, SessionT>::GetLastErrorDesc() const
{
    return core_->LastErrorDesc();
}

template <class ListenerT, class SessionT>
uint16_t NetServer<ListenerT, SessionT>::GetPort() const
{
    return core_->Port();
}

// The member templates are defined in this source alone, so the header's extern declarations are
// met here. A further pair of listener and session needs a line in both places, or its users do
// not link.
template class NetServer<ITcpServerListener, TcpSession>;
template class NetServer<IHttpServerListener, HttpSession>;
