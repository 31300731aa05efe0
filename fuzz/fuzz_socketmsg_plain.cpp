// SocketMsgHandler::Parse with the plain test switch (socketnomm): the bytes are the inner
// message itself, as the TCP and HTTP servers hand it over.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "FuzzHome.h"
#include "inbound/SocketMsgHandler.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static std::unique_ptr<vzfuzz::Parts> parts = std::make_unique<vzfuzz::Parts>(true);
    SocketMsgHandler(parts->deps).Parse(std::string(reinterpret_cast<const char*>(data), size));
    if (vzfuzz::QueuesFull())
        parts = std::make_unique<vzfuzz::Parts>(true);
    return 0;
}
