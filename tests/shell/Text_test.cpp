#include <gtest/gtest.h>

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
