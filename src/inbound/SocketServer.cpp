#include "inbound/SocketServer.h"

// Placeholder until the network servers land.
SocketServer::SocketServer() = default;
SocketServer::~SocketServer() { Stop(); }
void SocketServer::Start(uint16_t) {}
void SocketServer::Stop() {}
