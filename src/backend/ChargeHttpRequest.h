#pragma once
// A request to the backend: the envelope {"info":"<Base64>"} whose "info" is the enciphered
// inner text {"action":<code>,"body":<body>}. Both texts are compact JSON (members in name
// order, raw UTF-8, one final line feed).

#include <cstdint>
#include <map>
#include <string>

#include <json/value.h>

#include "backend/JsonGenerator.h"
#include "backend/MessageKey.h"

class ChargeHttpRequest : public JsonGenerator {
public:
    // Enciphered with `key` (the installation's message key, handed in by the caller).
    explicit ChargeHttpRequest(const MessageKey& key);

    // Empty when there is no valid message key (logged); otherwise the complete request text.
    std::string Generate(const Json::Value& body) override;
    std::string Generate() override;

    // The members of "body" for the argument-less Generate (null body when empty).
    std::map<std::string, Json::Value> fields;
    int32_t action = 3001;
    // 1: the inner text is converted from the system ANSI code page to UTF-8 before it is
    // enciphered; any other value sends it unconverted.
    int32_t utf8 = 1;

private:
    MessageKey key_;
};
