// ParseJson's quick reader against Json::Reader: whatever the quick reader reads, Json::Reader
// reads too, into the same value (types included); ParseJson answers as Json::Reader does.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <json/reader.h>
#include <json/value.h>

#include "shell/text/JsonUtil.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    Json::Value reference;
    bool read = false;
    try {
        read = Json::Reader().parse(text, reference, false);
    } catch (const std::exception&) {
        read = false;  // nesting beyond jsoncpp's own limit
    }
    Json::Value quick;
    if (ParseCommonJson(text, quick) && (!read || !(quick == reference)))
        std::abort();
    std::string lone;
    if (ReadLonePlainString(text, "info", lone) &&
        (!read || !reference.isObject() || reference.size() != 1 || !reference["info"].isString() ||
         reference["info"].asString() != lone))
        std::abort();
    Json::Value parsed;
    if (ParseJson(text, parsed) != read || (read && !(parsed == reference)))
        std::abort();
    return 0;
}
