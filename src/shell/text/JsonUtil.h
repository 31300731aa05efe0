#pragma once
// jsoncpp helpers shared by every subsystem. Nothing here throws.

#include <cstdint>
#include <string>

#include <json/value.h>

// Parses with Json::Reader's default features (comments allowed, any root, text after
// the first value ignored). False on a syntax error and on anything jsoncpp throws
// (nesting deeper than 1000, ...). JSON as peers write it is read by ParseCommonJson first,
// which builds the same value several times faster; the rest by Json::Reader.
bool ParseJson(const std::string& text, Json::Value& root);
// The quick reader alone: true, with the value Json::Reader would build, when `text` is JSON
// made of objects, arrays, strings without escapes, integers of up to 18 digits, true, false
// and null, with blanks between tokens and nothing after the value (nested up to 64 deep);
// false for anything else (`root` is then unspecified).
bool ParseCommonJson(const std::string& text, Json::Value& root);

// The text of `key` when `text` is an object with that one member, a string without escapes
// or control characters (as a message's enciphered envelope is), blanks allowed around its
// tokens and nothing after it: what ParseJson would read there, without building a value.
// False for anything else, which the caller reads with ParseJson.
bool ReadLonePlainString(const std::string& text, const char* key, std::string& out);

// The member's text when `obj` is an object holding `key` as a JSON string, else `def`.
std::string GetJsonString(const Json::Value& obj, const std::string& key, const std::string& def);
// The member's value when `obj` is an object holding `key` as an integer within the
// signed 32-bit range (an integral real counts), else `def`.
int32_t GetJsonInt(const Json::Value& obj, const std::string& key, int32_t def);
// The same rule applied to a value itself.
bool JsonAsInt32(const Json::Value& v, int32_t& out);

// The compact form: members in name order, no blanks, raw bytes >= 0x80, control
// characters escaped, one final line feed.
std::string WriteCompactJson(const Json::Value& v);
