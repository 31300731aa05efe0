#include "shell/text/JsonUtil.h"

#include <cmath>
#include <cstdio>
#include <exception>

#include <json/reader.h>

bool ParseJson(const std::string& text, Json::Value& root)
{
    try {
        // One reader per thread: it starts afresh at every parse and keeps its buffers.
        thread_local Json::Reader reader;
        Json::Value v;
        if (!reader.parse(text.data(), text.data() + text.size(), v, false))
            return false;
        root = std::move(v);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool JsonAsInt32(const Json::Value& v, int32_t& out)
{
    try {
        if (v.isBool() || !v.isNumeric())
            return false;
        if (!v.isInt())
            return false;
        out = static_cast<int32_t>(v.asInt());
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

std::string GetJsonString(const Json::Value& obj, const std::string& key, const std::string& def)
{
    if (!obj.isObject())
        return def;
    const Json::Value* m = obj.find(key.data(), key.data() + key.size());
    if (m == nullptr || !m->isString())
        return def;
    const char* b = nullptr;
    const char* e = nullptr;
    if (!m->getString(&b, &e) || b == nullptr)
        return std::string();
    return std::string(b, e);
}

int32_t GetJsonInt(const Json::Value& obj, const std::string& key, int32_t def)
{
    if (!obj.isObject())
        return def;
    const Json::Value* m = obj.find(key.data(), key.data() + key.size());
    int32_t v = 0;
    if (m == nullptr || !JsonAsInt32(*m, v))
        return def;
    return v;
}

namespace {

void WriteString(const char* b, const char* e, std::string& out)
{
    out.push_back('"');
    for (const char* p = b; p != e; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof(buf), "\\u%04X", c);
                out += buf;
            } else {
                out.push_back(static_cast<char>(c));
            }
        }
    }
    out.push_back('"');
}

void WriteValue(const Json::Value& v, std::string& out)
{
    switch (v.type()) {
    case Json::nullValue: out += "null"; break;
    case Json::intValue: out += std::to_string(v.asLargestInt()); break;
    case Json::uintValue: out += std::to_string(v.asLargestUInt()); break;
    case Json::realValue: {
        // jsoncpp's FastWriter form: 17 significant digits, always a decimal point.
        double d = v.asDouble();
        if (!std::isfinite(d)) {
            out += std::isnan(d) ? "null" : (d < 0 ? "-1e+9999" : "1e+9999");
            break;
        }
        char buf[64];
        std::snprintf(buf, sizeof(buf), "%.17g", d);
        std::string s(buf);
        if (s.find_first_of(".eE") == std::string::npos)
            s += ".0";
        out += s;
        break;
    }
    case Json::stringValue: {
        const char* b = nullptr;
        const char* e = nullptr;
        v.getString(&b, &e);
        WriteString(b, e, out);
        break;
    }
    case Json::booleanValue: out += v.asBool() ? "true" : "false"; break;
    case Json::arrayValue: {
        out.push_back('[');
        for (Json::ArrayIndex i = 0; i < v.size(); ++i) {
            if (i)
                out.push_back(',');
            WriteValue(v[i], out);
        }
        out.push_back(']');
        break;
    }
    case Json::objectValue: {
        out.push_back('{');
        bool first = true;
        for (const auto& name : v.getMemberNames()) {  // sorted by name
            if (!first)
                out.push_back(',');
            first = false;
            WriteString(name.data(), name.data() + name.size(), out);
            out.push_back(':');
            WriteValue(v[name], out);
        }
        out.push_back('}');
        break;
    }
    }
}

}  // namespace

std::string WriteCompactJson(const Json::Value& v)
{
    std::string out;
    WriteValue(v, out);
    out.push_back('\n');
    return out;
}
