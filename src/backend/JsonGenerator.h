#pragma once
#include <string>

#include <json/value.h>

// Builds the text of a request to the backend.
class JsonGenerator {
public:
    virtual ~JsonGenerator() = default;
    // The request text for the given body.
    virtual std::string Generate(const Json::Value& body) = 0;
    // The request text for the object's own body fields.
    virtual std::string Generate() = 0;
};
