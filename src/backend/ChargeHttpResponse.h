#pragma once
// A reply from the backend: {"code":<int>,"msg":"<text>","info":"<Base64>"}. Parse checks
// it, deciphers "info" and keeps the payload as a JSON value. Every defect ends in false,
// with the code and msg that could be read kept; nothing is thrown.

#include <cstdint>
#include <string>

#include <json/value.h>

#include "backend/EnvelopeOptions.h"

class ChargeHttpResponse {
public:
    static constexpr int32_t kNoCode = 2147483647;

    // With the program's switches, folder and key.
    ChargeHttpResponse(std::string name, EnvelopeOptions opts);
    virtual ~ChargeHttpResponse() = default;

    // True when the reply is JSON, its code is 0 and its payload, if any, is JSON (then in
    // Info()). With "localconfig" the payload is "info" as it stands; otherwise it is
    // deciphered, converted from UTF-8 to the OEM code page and, with "saveconfig", written
    // to <folder>vpullconfig.txt.
    virtual bool Parse(const std::string& reply);

    int32_t Code() const { return code_; }
    const std::string& Msg() const { return msg_; }
    const std::string& Name() const { return name_; }
    const Json::Value& Info() const { return info_; }
    // 1 (default): texts from the reply are converted from UTF-8 to the OEM code page.
    void SetConvert(int32_t convert) { convert_ = convert; }

protected:
    int32_t code_ = kNoCode;
    std::string msg_;
    std::string name_;
    Json::Value info_;
    int32_t convert_ = 1;
    EnvelopeOptions opts_;
};
