// SocketMsgHandler::Parse with the plain test switch (socketnomm): the bytes are the inner
// message itself, as the TCP and HTTP servers hand it over.
#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzHome.h"
#include "inbound/SocketMsgHandler.h"
#include "app/ServerApp.h"
#include "shell/settings/ServerCfg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool ready = [] {
        vzfuzz::Home();
        ServerApp::GetInstance().GetSettings().SetForTest("", false, false, true);
        return true;
    }();
    (void)ready;
    SocketMsgHandler h;
    h.Parse(std::string(reinterpret_cast<const char*>(data), size));
    vzfuzz::BoundQueues();
    return 0;
}
