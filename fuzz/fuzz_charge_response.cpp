// ChargeHttpResponse::Parse, the backend's reply envelope. The first byte picks the form:
// 0 the reply as it arrives, 1 the same with the "localconfig" switch (payload in clear),
// 2 the rest is a payload the target enciphers into a well-formed reply with code 0 (so the
// fuzzer reaches the deciphered side).
#include <cstddef>
#include <cstdint>
#include <string>

#include <json/value.h>

#include "FuzzHome.h"
#include "backend/AesCipher.h"
#include "backend/ChargeHttpResponse.h"
#include "backend/EnvelopeOptions.h"
#include "shell/text/JsonUtil.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const EnvelopeOptions opts = [] {
        EnvelopeOptions o;
        o.folder = vzfuzz::Home();
        o.key = vzfuzz::TestKey();
        return o;
    }();
    if (size == 0)
        return 0;
    const int form = data[0] % 3;
    std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    EnvelopeOptions o = opts;
    o.localconfig = form == 1;
    if (form == 2) {
        Json::Value reply(Json::objectValue);
        reply["code"] = 0;
        reply["msg"] = "ok";
        reply["info"] = AesEncrypt(16, o.key.key, o.key.iv, rest, kAesModeCfb, false);
        rest = WriteCompactJson(reply);
    }
    ChargeHttpResponse r("fuzz", o);
    r.SetConvert(data[0] & 0x80 ? 0 : 1);
    r.Parse(rest);
    return 0;
}
