#include "inbound/HttpServer.h"

// Placeholder until the network servers land.
HttpServer::HttpServer() = default;
HttpServer::~HttpServer() { Stop(); }
void HttpServer::Start(uint16_t) {}
void HttpServer::Stop() {}
