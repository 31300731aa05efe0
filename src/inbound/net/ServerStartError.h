#pragma once
#include <cstdint>
#include <string>

class IFrontEnd;

// The start-failure path shared by the servers (TCP, HTTP and the status listener): the
// notice to the front end ("服务启动失败(%lu):请检查端口(%d)是否被占用!!" in the system
// charset), the wide debug trace "[tid=%lu] <func> start fail:%lu %ls" and the error log
// line "<func> start fail:{} {}" with a hint in English that names the kind of port (after
// `func`'s class: "Http…", "Status…", else TCP). `func` is the qualified function name
// without brackets.
void ReportServerStartError(IFrontEnd* owner, const char* func, int error, const std::string& desc, uint16_t port);
