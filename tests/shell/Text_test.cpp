#include <gtest/gtest.h>

#include <json/reader.h>

#include <sys/stat.h>

#include "TestSupport.h"
#include "shell/text/JsonUtil.h"
#include "shell/files/Paths.h"
#include "shell/text/TextConv.h"

TEST(TextConv, CodePageConversions)
{
    const std::string zhong = "\xe4\xb8\xad";  // 中 in UTF-8
    EXPECT_EQ(ConvertCharset(zhong, "UTF-8", "CP936"), "\xd6\xd0");
    EXPECT_EQ(ConvertCharset("\xd6\xd0", "CP936", "UTF-8"), zhong);
    EXPECT_EQ(NarrowToWide("\xd6\xd0", "CP936"), L"中");
    EXPECT_EQ(WideToNarrow(L"中", "CP936"), "\xd6\xd0");
    // Characters the target lacks become the default character.
    EXPECT_EQ(WideToNarrow(L"a中b", "ISO-8859-1"), "a?b");
    // Only the text before a zero byte is converted; empty stays empty.
    EXPECT_EQ(ConvertCharset(std::string("ab\0cd", 5), "UTF-8", "CP936"), "ab");
    EXPECT_EQ(ConvertCharset("", "UTF-8", "CP936"), "");
    EXPECT_EQ(NarrowToWide("", "UTF-8"), L"");
    // Invalid input is replaced, never an error, and the rest survives.
    EXPECT_EQ(NarrowToWide("a\xff" "b", "UTF-8"), L"a\xFFFD" L"b");
    EXPECT_EQ(ConvertCharset("a\xff" "b", "UTF-8", "UTF-8"), "a\xef\xbf\xbd" "b");
    // An unknown charset gives an empty result.
    EXPECT_EQ(ConvertCharset("abc", "UTF-8", "NO-SUCH-CHARSET"), "");
}

TEST(TextConv, SystemCharsetFollowsTheOverride)
{
    SetSystemCharsetOverride("GBK");
    EXPECT_EQ(Utf8ToOem("\xe4\xb8\xad"), "\xd6\xd0");
    EXPECT_EQ(AnsiToUtf8("\xd6\xd0"), "\xe4\xb8\xad");
    EXPECT_EQ(AnsiToWide("\xd6\xd0"), L"中");
    SetSystemCharsetOverride("");
    // The C locale of a fresh shell counts as UTF-8.
    EXPECT_EQ(SystemCharset(), "UTF-8");
    EXPECT_EQ(Utf8ToOem("\xe4\xb8\xad"), "\xe4\xb8\xad");
}

TEST(TextConv, AsciiLowerFoldsOnlyAsciiCapitals)
{
    const struct {
        char in;
        char out;
    } cases[] = {
        {'A', 'a'}, {'Z', 'z'}, {'M', 'm'},  // the capitals and their ends
        {'a', 'a'}, {'z', 'z'},              // small letters stay
        {'@', '@'}, {'[', '['},              // the neighbours of A and Z
        {'0', '0'}, {'\0', '\0'},
        {'\xC9', '\xC9'},                     // É in Latin-1: a byte above ASCII stays, whatever the locale
        {'\xD1', '\xD1'},                     // a GBK lead byte
    };
    for (const auto& c : cases)
        EXPECT_EQ(AsciiLower(c.in), c.out) << static_cast<int>(static_cast<unsigned char>(c.in));
    static_assert(AsciiLower('Q') == 'q', "usable at compile time");
}

TEST(Paths, FolderAndCaseInsensitiveLookup)
{
    vztest::TempDir dir;
    ::mkdir((dir / "Voice").c_str(), 0755);
    vztest::WriteFile(dir / "Voice/PleaseTo1.WAV", "x");
    EXPECT_EQ(ResolveCaseInsensitive(dir / "voice/pleaseto1.wav"), dir / "Voice/PleaseTo1.WAV");
    EXPECT_EQ(ResolveCaseInsensitive(dir / "Voice/PleaseTo1.WAV"), dir / "Voice/PleaseTo1.WAV");
    EXPECT_EQ(ResolveCaseInsensitive(dir / "voice/missing.wav"), dir / "voice/missing.wav");
    EXPECT_EQ(ToSlashes("num\\1.wav"), "num/1.wav");
    const std::string exe = GetModulePath();
    EXPECT_FALSE(exe.empty());
    SetModuleFolderOverride(dir.path().substr(0, dir.path().size() - 1));
    EXPECT_EQ(GetModuleFolder(), dir.path());
    SetModuleFolderOverride("");
}

// The quick reader builds what Json::Reader builds (types included), and leaves to it whatever
// lies outside its grammar.
TEST(JsonUtil, QuickReaderBuildsWhatJsoncppBuildsOrDeclines)
{
    struct Case {
        std::string text;
        bool quick;
    };
    const Case cases[] = {
        {R"({"action":4002,"body":{"role":"1","seat":"A12"}})", true},
        {" {\n\t\"a\" : [ 1 , -2 , true , false , null , \"\" , [ ] , { } ] \r\n} ", true},
        {R"({"k":"中文 seat"})", true},  // raw bytes above 0x7f stand as they are
        {R"({"a":1,"a":2})", true},      // the last one counts
        {R"({"b":1,"a":{"c":[[[]]]}})", true},
        {"0", true},
        {"-0", true},
        {"2147483647", true},
        {"2147483648", true},  // above the largest Int: unsigned
        {"-2147483649", true},
        {"999999999999999999", true},
        {"-999999999999999999", true},
        {"\"plain\"", true},
        {"[1,2]", true},
        {"1234567890123456789", false},  // 19 digits
        {"01", false},
        {"1.5", false},
        {"1e3", false},
        {"-", false},
        {R"({"a":"\n"})", false},  // an escape
        {"{\"a\":\"\x01\"}", false},
        {R"({"a":1} x)", false},   // text after the value
        {R"({"a":1}//c)", false},
        {R"({"a":1,})", false},
        {R"([1,])", false},
        {R"({"a" 1})", false},
        {R"({a:1})", false},
        {"tru", false},
        {"truex", false},
        {"\xef\xbb\xbf{}", false},
        {"", false},
        {std::string(65, '[') + std::string(65, ']'), false},
        {std::string(64, '[') + std::string(64, ']'), true},
    };
    for (const auto& c : cases) {
        Json::Value quick;
        ASSERT_EQ(ParseCommonJson(c.text, quick), c.quick) << c.text;
        Json::Value reader;
        const bool read = Json::Reader().parse(c.text, reader, false);
        Json::Value parsed;
        EXPECT_EQ(ParseJson(c.text, parsed), read) << c.text;
        if (read) {
            EXPECT_EQ(parsed, reader) << c.text;
        }
        if (!c.quick)
            continue;
        ASSERT_TRUE(read) << c.text;
        EXPECT_EQ(quick, reader) << c.text;
        EXPECT_EQ(quick.type(), reader.type()) << c.text;
        EXPECT_EQ(WriteCompactJson(quick), WriteCompactJson(reader)) << c.text;
    }
}

// The envelope's quick reader answers only where jsoncpp reads the same text the same way;
// everything else is left to jsoncpp.
TEST(JsonUtil, LonePlainStringAgreesWithJsoncppOrDeclines)
{
    struct Case {
        std::string text;
        bool read;
    };
    const Case cases[] = {
        {R"({"info":"rOu0/wDY+LwbA=="})", true},
        {" \r\n\t{ \"info\" :\t\"ab c\" }\n ", true},
        {R"({"info":""})", true},
        {R"({"info":"a\"b"})", false},       // an escape
        {R"({"info":"a\u0041"})", false},     // an escape
        {"{\"info\":\"a\x01\"}", false},      // a control character
        {"{\"info\":\"\xe4\xb8\xad\"}", true},  // bytes above 0x7f stand as they are
        {R"({"info":"a","info":"b"})", false},  // a second member
        {R"({"info":"a","x":1})", false},
        {R"({"x":"a"})", false},               // another member
        {R"({"inf":"a"})", false},
        {R"({"infox":"a"})", false},
        {R"({"info":1})", false},              // not a string
        {R"({"info":"a"} trailing)", false},    // jsoncpp ignores what follows; left to it
        {R"({"info":"a"}/* c */)", false},
        {"\xef\xbb\xbf{\"info\":\"a\"}", false},  // a byte order mark
        {R"({"info":"a")", false},             // cut short
        {R"({"info":"a)", false},
        {R"(["info","a"])", false},
        {"", false},
    };
    for (const auto& c : cases) {
        std::string quick = "unchanged";
        EXPECT_EQ(ReadLonePlainString(c.text, "info", quick), c.read) << c.text;
        if (!c.read) {
            EXPECT_EQ(quick, "unchanged") << c.text;
            continue;
        }
        Json::Value v;
        ASSERT_TRUE(ParseJson(c.text, v)) << c.text;
        ASSERT_TRUE(v.isObject() && v.size() == 1u && v["info"].isString()) << c.text;
        EXPECT_EQ(quick, v["info"].asString()) << c.text;
    }
}

TEST(JsonUtil, ReadingRulesAndCompactWriter)
{
    Json::Value v;
    ASSERT_TRUE(ParseJson(R"({"i":7,"r":2.0,"f":2.5,"s":"30","b":true,"big":4294967296,"neg":-3})", v));
    struct Case {
        const char* key;
        int32_t expected;
    };
    for (const Case& c : {Case{"i", 7}, Case{"r", 2}, Case{"f", -1}, Case{"s", -1}, Case{"b", -1}, Case{"big", -1},
                          Case{"neg", -3}, Case{"none", -1}})
        EXPECT_EQ(GetJsonInt(v, c.key, -1), c.expected) << c.key;
    EXPECT_EQ(GetJsonString(v, "s", "d"), "30");
    EXPECT_EQ(GetJsonString(v, "i", "d"), "d");
    EXPECT_EQ(GetJsonString(Json::Value("x"), "s", "d"), "d");

    // Deep nesting and garbage never throw.
    EXPECT_FALSE(ParseJson(std::string(5000, '['), v));
    EXPECT_FALSE(ParseJson("{\"a\":", v));

    Json::Value obj(Json::objectValue);
    obj["body"] = Json::Value(Json::nullValue);
    obj["action"] = 3001;
    EXPECT_EQ(WriteCompactJson(obj), "{\"action\":3001,\"body\":null}\n");
    Json::Value s(Json::objectValue);
    s["k"] = "中\"\\\n\x01";
    EXPECT_EQ(WriteCompactJson(s), "{\"k\":\"中\\\"\\\\\\n\\u0001\"}\n");
}
