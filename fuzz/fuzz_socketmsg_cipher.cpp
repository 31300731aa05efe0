// SocketMsgHandler::Parse in the normal, enciphered mode. An input starting with 'E' is an
// inner message that the target enciphers into a well-formed envelope first (so the fuzzer
// reaches the deciphered side too); any other input is the envelope as it arrives.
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
        ServerApp::GetInstance().GetSettings().SetForTest("", false, false, false);
        return true;
    }();
    (void)ready;
    std::string bytes(reinterpret_cast<const char*>(data), size);
    if (!bytes.empty() && bytes[0] == 'E')
        bytes = vzfuzz::Envelope(bytes.substr(1));
    SocketMsgHandler h;
    h.Parse(bytes);
    vzfuzz::BoundQueues();
    return 0;
}
