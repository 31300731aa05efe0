#pragma once
// Callbacks of the TCP network server (TcpNetServer). They run on the server's pool
// threads; the callbacks of one connection never run at the same time and come in the
// order of the bytes on the wire. None runs once TcpNetServer::Stop has returned.

#include <cstddef>
#include <cstdint>

#include "inbound/net/NetPeer.h"

class ITcpServerListener {
public:
    virtual ~ITcpServerListener() = default;
    // A connection was accepted (one that the connection limits refuse is never told).
    virtual void OnAccept(uint64_t connId, const NetPeer& peer) = 0;
    // The member name that opens every message on the wire ("info" for an envelope): where
    // it starts anew inside an unfinished value, the peer broke that value off (see
    // MessageFramer::SetStartKey). Asked before each arrival is framed.
    virtual const char* MessageStartKey() const = 0;
    // One message of the connection (see MessageFramer), or what was left at its close.
    virtual void OnReceive(uint64_t connId, const char* data, size_t len) = 0;
    // Why an incomplete message was dropped (framing starts afresh; the connection stays).
    enum class DropReason {
        TooLong,   // it grew over MessageFramer::kMaxMessage
        PortFull,  // its arrival would have taken the bytes that the port's connections hold
                   // for unfinished messages over NetLimits::heldBytes
    };
    // An incomplete message of `len` bytes was dropped.
    virtual void OnDropped(uint64_t connId, size_t len, DropReason why) = 0;
    // The peer closed the connection or it failed.
    virtual void OnClose(uint64_t connId) = 0;
};
