/*
 * Reads and writes JSON over jsoncpp's value type. Parsing has two tiers: a single forward pass
 * over the caller's bytes takes plain JSON, and text it declines goes to a Json::Reader kept per
 * thread, so declining is a normal outcome and no error. The typed getters look a member up
 * without creating it and fall back to the caller's default when it is absent or of another type.
 * The writer walks a value recursively and appends to one string, so the value's nesting sets the
 * depth of the recursion.
 */
#include "shell/text/JsonUtil.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>

#include <json/reader.h>

namespace {

// ParseCommonJson's and ReadLonePlainString's reader. What it reads, it builds exactly as Json::Reader does (the same
// types, the same members: a repeated name keeps its last value); anything else (an escape, a
// fraction or an exponent, a comment, text after the value, nesting deeper than kDepth, an
// error) it leaves to Json::Reader, which reads the text afresh.
class QuickJson {
public:
    // Keeps bare pointers into the text, which must stay in place until the read is done.
    QuickJson(const char* begin, const char* end) : p_(begin), end_(end) {}

    bool Read(Json::Value& out)
    {
        Blanks();
        if (!ReadValue(out, 0))
            return false;
        Blanks();
        // Text left after the value is a refusal here, while Json::Reader ignores it: {} x is
        // declined, then accepted by the slower parse.
        return p_ == end_;
    }

    // {"key":"text"} and nothing else, the text without escapes or control characters.
    bool ReadLoneString(const char* key, std::string& out)
    {
        const char* from = nullptr;
        const char* to = nullptr;
        const size_t keyLength = std::strlen(key);
        // The key is compared before the second ReadString reuses from and to for the value.
        // Lengths are compared first, so memcmp stays inside the token.
        if (!Take('{') || !ReadString(from, to) || static_cast<size_t>(to - from) != keyLength ||
            std::memcmp(from, key, keyLength) != 0 || !Take(':') || !ReadString(from, to) || !Take('}'))
            return false;
        Blanks();
        if (p_ != end_)
            return false;
        out.assign(from, to);
        return true;
    }

private:
    // Counts open containers: a root container is read at depth 1, so 64 nested brackets pass and
    // the 65th is left to Json::Reader. This bounds the recursion of ReadValue.
    static constexpr int kDepth = 64;

    void Blanks()
    {
        while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r'))
            ++p_;
    }
    // Where a number or a word may end.
    bool AtDelimiter() const
    {
        // Without this test 12.5 would be taken as 12 and truex as true.
        return p_ == end_ || *p_ == ',' || *p_ == ']' || *p_ == '}' || *p_ == ' ' || *p_ == '\t' || *p_ == '\n' ||
               *p_ == '\r';
    }
    bool Take(char c)
    {
        // Blanks are consumed even when the character then does not match, so a failed Take can be
        // followed by another at the same token, as with the comma and the closing bracket.
        Blanks();
        if (p_ == end_ || *p_ != c)
            return false;
        ++p_;
        return true;
    }
    // A string without escapes or control characters; [from, to) its bytes, as they stand.
    bool ReadString(const char*& from, const char*& to)
    {
        if (!Take('"'))
            return false;
        from = p_;
        while (p_ != end_ && *p_ != '"') {
            // The cast matters where char is signed: bytes from 0x80 up would otherwise count as
            // below 0x20 and be refused.
            if (*p_ == '\\' || static_cast<unsigned char>(*p_) < 0x20)
                return false;
            ++p_;
        }
        if (p_ == end_)
            return false;
        to = p_++;
        return true;
    }
    bool ReadWord(const char* word, size_t n)
    {
        if (static_cast<size_t>(end_ - p_) < n || std::memcmp(p_, word, n) != 0)
            return false;
        p_ += n;
        return AtDelimiter();
    }
    // An integer: Json::Reader makes it a signed value up to the largest Int, an unsigned one
    // above, a signed one below zero.
    bool ReadInteger(Json::Value& out)
    {
        const bool negative = *p_ == '-';
        if (negative)
            ++p_;
        const char* const digits = p_;
        uint64_t value = 0;
        // A long run of digits may wrap this unsigned value, but more than 18 digits are refused
        // below, and 999999999999999999 fits a signed 64-bit integer, negated too.
        while (p_ != end_ && *p_ >= '0' && *p_ <= '9')
            value = value * 10 + static_cast<uint64_t>(*p_++ - '0');
        const size_t n = static_cast<size_t>(p_ - digits);
        // A lone minus has n == 0; 0 passes and 007 does not.
        if (n == 0 || n > 18 || (n > 1 && *digits == '0') || !AtDelimiter())
            return false;
        // 2147483647 becomes a signed value and 2147483648 an unsigned one.
        if (negative)
            out = Json::Value(static_cast<Json::Int64>(-static_cast<int64_t>(value)));
        else if (value <= static_cast<uint64_t>(Json::Value::maxInt))
            out = Json::Value(static_cast<Json::Int64>(value));
        else
            out = Json::Value(static_cast<Json::UInt64>(value));
        return true;
    }
    bool ReadValue(Json::Value& out, int depth)
    {
        Blanks();
        if (p_ == end_)
            return false;
        switch (*p_) {
        case '{':
            return depth < kDepth && ReadObject(out, depth + 1);
        case '[':
            return depth < kDepth && ReadArray(out, depth + 1);
        case '"': {
            const char* from = nullptr;
            const char* to = nullptr;
            if (!ReadString(from, to))
                return false;
            out = Json::Value(from, to);
            return true;
        }
        case 't':
            // Set before the word is checked: on a mismatch the whole read fails and the value no
            // longer counts.
            out = Json::Value(true);
            return ReadWord("true", 4);
        case 'f':
            out = Json::Value(false);
            return ReadWord("false", 5);
        case 'n':
            out = Json::Value();
            return ReadWord("null", 4);
        default:
            return (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) && ReadInteger(out);
        }
    }
    bool ReadObject(Json::Value& out, int depth)
    {
        ++p_;
        out = Json::Value(Json::objectValue);
        if (Take('}'))
            return true;
        do {
            const char* from = nullptr;
            const char* to = nullptr;
            // A comma must be followed by a name: in {"a":1,} the closing brace fails ReadString
            // and the text is declined.
            if (!ReadString(from, to) || !Take(':'))
                return false;
            // Built apart and moved in when complete. demand finds or creates the slot, so in
            // {"a":1,"a":2} the second value replaces the first.
            Json::Value member;
            if (!ReadValue(member, depth))
                return false;
            *out.demand(from, to) = std::move(member);
        } while (Take(','));
        return Take('}');
    }
    bool ReadArray(Json::Value& out, int depth)
    {
        ++p_;
        out = Json::Value(Json::arrayValue);
        if (Take(']'))
            return true;
        do {
            // The element is read straight into its slot; the reference stays good because the
            // next append comes after this read has ended.
            if (!ReadValue(out.append(Json::Value()), depth))
                return false;
        } while (Take(','));
        return Take(']');
    }

    const char* p_;
    const char* const end_;
};

}  // namespace

bool ParseCommonJson(const std::string& text, Json::Value& root)
{
    return QuickJson(text.data(), text.data() + text.size()).Read(root);
}

bool ParseJson(const std::string& text, Json::Value& root)
{
    try {
        {
            // Both tiers fill a local value, so root changes only on success.
            Json::Value v;
            if (ParseCommonJson(text, v)) {
                root = std::move(v);
                return true;
            }
        }
        // One reader per thread: it starts afresh at every parse and keeps its buffers.
        thread_local Json::Reader reader;
        Json::Value v;
        // The last argument keeps the reader from collecting comments.
        if (!reader.parse(text.data(), text.data() + text.size(), v, false))
            return false;
        root = std::move(v);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool ReadLonePlainString(const std::string& text, const char* key, std::string& out)
{
    return QuickJson(text.data(), text.data() + text.size()).ReadLoneString(key, out);
}

bool JsonAsInt32(const Json::Value& v, int32_t& out)
{
    try {
        // Booleans are refused up front, so true does not pass for 1.
        if (v.isBool() || !v.isNumeric())
            return false;
        // isInt tests the value and not the stored type: 3.0 passes as 3, while 3.5 and 3000000000
        // are refused.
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
    // Tested first because jsoncpp's find raises an error on an array or a string.
    if (!obj.isObject())
        return def;
    const Json::Value* m = obj.find(key.data(), key.data() + key.size());
    if (m == nullptr || !m->isString())
        return def;
    const char* b = nullptr;
    const char* e = nullptr;
    if (!m->getString(&b, &e) || b == nullptr)
        return std::string();
    // The pointer pair carries the length, so a zero byte inside the text is kept.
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
            // JSON has no infinity, so it is written as a number beyond the range of a double.
            out += std::isnan(d) ? "null" : (d < 0 ? "-1e+9999" : "1e+9999");
            break;
        }
        char buf[64];
        std::snprintf(buf, sizeof(buf), "%.17g", d);
        std::string s(buf);
        // 1 is printed without a point and gets ".0", so it reads back as a real; 0.5 and 1e+20
        // stay as they are.
        if (s.find_first_of(".eE") == std::string::npos)
            s += ".0";
        out += s;
        break;
    }
    case Json::stringValue: {
        const char* b = nullptr;
        const char* e = nullptr;
        // Both pointers stay null when there is no text, and WriteString then writes an empty pair
        // of quotes.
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
    // Added here and not in WriteValue, which calls itself for nested values.
    out.push_back('\n');
    return out;
}
