/*
 * Takes one backend reply through stages that can each end in false: the envelope, its code, then
 * the payload held in "info". The payload is either "info" as it stands or its deciphered and
 * converted text, and both ways meet at the same final JSON check. info_ is emptied first and
 * filled last, so after a false it holds nothing from an earlier reply.
 */
#include "backend/ChargeHttpResponse.h"

#include "backend/AesCipher.h"
#include "backend/MessageKey.h"
#include "shell/files/FileUtil.h"
#include "shell/text/JsonUtil.h"
#include "shell/log/Log.h"
#include "shell/text/TextConv.h"

ChargeHttpResponse::ChargeHttpResponse(std::string name, EnvelopeOptions opts)
    : name_(std::move(name)), opts_(std::move(opts))
{
}

bool ChargeHttpResponse::Parse(const std::string& reply)
{
    info_ = Json::Value();
    Json::Value root;
    if (!ParseJson(reply, root))
        return false;
    code_ = GetJsonInt(root, "code", kNoCode);
    msg_ = GetJsonString(root, "msg", "");
    if (convert_ == 1)
        msg_ = Utf8ToOem(msg_);
    // A reply without a code carries kNoCode here and is refused like any other non-zero code.
    if (code_ != 0)
        return false;
    const std::string info = GetJsonString(root, "info", "");
    // Success without a payload: Info() stays a null value.
    if (info.empty())
        return true;

    std::string payload;
    if (opts_.localconfig) {
        payload = info;
    } else {
        if (!opts_.key.valid) {
            LOG_ERROR("ChargeHttpResponse::Parse",
                      "[ChargeHttpResponse::Parse] no valid message key (message.key): reply not deciphered");
            return false;
        }
        payload = AesDecrypt(16, opts_.key.key, opts_.key.iv, info, kAesModeCfb, false);
        if (convert_ == 1)
            payload = Utf8ToOem(payload);
        if (opts_.saveconfig)
            WriteWholeFile(opts_.folder + "vpullconfig.txt", payload);
    }
    Json::Value parsed;
    if (!ParseJson(payload, parsed)) {
        // With localconfig no key was used, so a hint about the key would mislead.
        if (!opts_.localconfig) {
            // Deciphered with our key, the payload is no JSON: most often the two keys differ.
            const std::string keyFile = opts_.folder + "message.key";
            LOG_ERROR_NOTE("ChargeHttpResponse::Parse", keyFile,
                           "put the backend's key and iv into " + keyFile + "; " + kKeyReloadHint,
                           "[ChargeHttpResponse::Parse] reply not deciphered: the message key ({}) may differ from "
                           "the backend's",
                           keyFile);
        }
        return false;
    }
    info_ = std::move(parsed);
    return true;
}
