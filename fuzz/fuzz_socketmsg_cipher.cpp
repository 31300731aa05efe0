// SocketMsgHandler::Parse in the normal, enciphered mode. An input starting with 'E' is an
// inner message that the target enciphers into a well-formed envelope first (so the fuzzer
// reaches the deciphered side too); any other input is the envelope as it arrives.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "FuzzHome.h"
#include "inbound/SocketMsgHandler.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static std::unique_ptr<vzfuzz::Parts> parts = std::make_unique<vzfuzz::Parts>(false);
    std::string bytes(reinterpret_cast<const char*>(data), size);
    if (!bytes.empty() && bytes[0] == 'E')
        bytes = vzfuzz::Envelope(bytes.substr(1));
    SocketMsgHandler(parts->deps).Parse(bytes);
    if (vzfuzz::QueuesFull())
        parts = std::make_unique<vzfuzz::Parts>(false);
    return 0;
}
