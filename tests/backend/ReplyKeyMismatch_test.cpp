// A reply whose payload does not decipher to JSON: besides the false result, one error line
// says that the message key may differ from the backend's, naming the key file. A plain
// (localconfig) payload that is not JSON is no matter of keys.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "BackendTestSupport.h"
#include "backend/ChargeHttpResponse.h"

using bktest::LogCapture;

TEST(ChargeHttpResponse, UndecipherableReplyNamesTheKeyFile)
{
    MessageKey other = bktest::NistKey();
    other.key[5] ^= 0x20;
    const std::string keyLine =
        "ChargeHttpResponse::Parse|error|[ChargeHttpResponse::Parse] reply not deciphered: the message key "
        "(/srv/vz/message.key) may differ from the backend's";
    struct Case {
        const char* what;
        bool localconfig;
        std::string info;
        bool ok;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"another key", false, bktest::Encipher(other, "{\"voice_global\":\"{}\"}"), false, {keyLine}},
        {"our key", false, bktest::Encipher(bktest::NistKey(), "{\"voice_global\":\"{}\"}"), true, {}},
        {"plain text that is not JSON", true, "not json", false, {}},
    };
    for (const Case& c : cases) {
        EnvelopeOptions o;
        o.localconfig = c.localconfig;
        o.folder = "/srv/vz/";
        o.key = bktest::NistKey();
        LogCapture log;
        ChargeHttpResponse r("cltConfig", o);
        EXPECT_EQ(r.Parse("{\"code\":0,\"info\":\"" + c.info + "\"}"), c.ok) << c.what;
        EXPECT_EQ(log.Lines(), c.lines) << c.what;
    }
}
