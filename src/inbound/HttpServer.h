#pragma once
// The HTTP push server (port 7707): built like the TCP message server; request bodies go
// to SocketMsgHandler through CHttpServerListenerImpl.

#include "inbound/CHttpServerListenerImpl.h"
#include "inbound/net/NetServer.h"
#include "inbound/net/ServerHost.h"

class HttpServer : public ServerHost<HttpNetServer, CHttpServerListenerImpl> {
public:
    explicit HttpServer(const HandlerDeps& deps) : ServerHost("HttpServer", deps) {}
};
