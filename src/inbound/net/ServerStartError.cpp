/*
 * Reports one failed server start in three places: the front end, the wide debug trace and the
 * error log. The same error number goes to each, while the text is converted to suit the receiver:
 * system charset for the front end, wide characters for the trace.
 */
#include "inbound/net/ServerStartError.h"

#include <cerrno>
#include <cstdio>
#include <string>

#include "shell/log/DebugTrace.h"
#include "shell/frontend/FrontEnd.h"
#include "shell/log/Log.h"
#include "shell/text/TextConv.h"

void ReportServerStartError(IFrontEnd* owner, const char* func, int error, const std::string& desc, uint16_t port)
{
    const unsigned long code = static_cast<unsigned long>(error);
    char text[256];
    std::snprintf(text, sizeof(text), "服务启动失败(%lu):请检查端口(%d)是否被占用!!", code, static_cast<int>(port));
    // ServerHost's owner is null until SetOwner is called; the message box is then skipped, but
    // the trace and the log line are still written.
    if (owner != nullptr)
        owner->ShowError(ConvertCharset(text, "UTF-8", SystemCharset()));

    // The error text comes from the C library in the locale's charset.
    const std::wstring wideFormat = L"[tid=%lu] [" + Utf8ToWide(func) + L"] start fail:%lu %ls";
    DebugTraceW(wideFormat.c_str(), CurrentThreadId(), code, AnsiToWide(desc).c_str());
    // The box's text is Chinese; the operator's line says what it means in English too.
    const std::string name(func);
    // rfind with position 0 can match only at the start, so this is a prefix test:
    // "HttpServer::_ServerThread" gives "HTTP port", and "SocketServer::_ServerThread" falls
    // through to "TCP port".
    const std::string kind = name.rfind("Http", 0) == 0     ? "HTTP port"
                             : name.rfind("Status", 0) == 0 ? "status port"
                                                            : "TCP port";
    // The 30 s is fixed text that mirrors ServerHost::kRebindPeriod; change both together.
    // SetRebindPeriod does not alter it.
    const std::string hint = kind + " " + std::to_string(port) +
                             (error == EADDRINUSE ? " is taken by another program (or a terminal still ending)"
                                                  : " cannot be listened on") +
                             "; the terminal runs on without it and tries the port again every 30 s (ss -ltnp "
                             "'sport = :" + std::to_string(port) +
                             "' shows who holds it; ss comes with the package iproute2)";
    const LogFields fields{{"VZ_EVENT", "port"}, {"VZ_PORT", std::to_string(port)}, {"VZ_STATE", "not-bound"}};
    LOG_ERROR_NOTE(func, "", hint, "[{}] start fail:{} {}", func, code, desc);
}
