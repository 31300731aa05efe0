#pragma once
// The TCP message server (port 7706): a thread of its own starts the network component
// and waits until the program ends; the component's threads hand every message to
// SocketMsgHandler through CListenerImpl.

#include "inbound/CListenerImpl.h"
#include "inbound/net/NetServer.h"
#include "inbound/net/ServerHost.h"

class SocketServer : public ServerHost<TcpNetServer, CListenerImpl> {
public:
    explicit SocketServer(const HandlerDeps& deps) : ServerHost("SocketServer", deps) {}
};
