/*
 * Wraps a request body and its action in compact JSON, enciphers that text and returns it as the
 * `info` member of an outer JSON object; the overload without arguments first builds the body from
 * `fields`.
 */
#include "backend/ChargeHttpRequest.h"

#include "backend/AesCipher.h"
#include "shell/text/JsonUtil.h"
#include "shell/log/Log.h"
#include "shell/text/TextConv.h"

ChargeHttpRequest::ChargeHttpRequest(const MessageKey& key) : key_(key) {}

std::string ChargeHttpRequest::Generate(const Json::Value& body)
{
    if (!key_.valid) {
        LOG_ERROR("ChargeHttpRequest::Generate",
                  "[ChargeHttpRequest::Generate] no valid message key (message.key): request not sent");
        return std::string();
    }
    Json::Value inner(Json::objectValue);
    inner["action"] = action;
    inner["body"] = body;
    std::string text = WriteCompactJson(inner);
    // Conversion has to come before the cipher, whose Base64 result is plain ASCII.
    if (utf8 == 1)
        text = AnsiToUtf8(text);
    Json::Value outer(Json::objectValue);
    outer["info"] = AesEncrypt(16, key_.key, key_.iv, text, kAesModeCfb, false);
    return WriteCompactJson(outer);
}

std::string ChargeHttpRequest::Generate()
{
    Json::Value body;  // null without fields
    for (const auto& f : fields)
        body[f.first] = f.second;
    return Generate(body);
}
