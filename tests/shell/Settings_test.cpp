#include <gtest/gtest.h>

#include "TestSupport.h"
#include "shell/settings/IniFile.h"
#include "shell/settings/ServerCfg.h"
#include "shell/text/TextConv.h"

using vztest::ReadFile;
using vztest::TempDir;
using vztest::WriteFile;

TEST(IniFile, ReadsWithProfileSemantics)
{
    TempDir dir;
    const std::string ini = dir / "Vudazuruzorav.ini";
    WriteFile(ini,
              "; comment\r\n[Param]\r\nBGIP = 10.0.0.5 \r\nscname=\"Hall Speakers\"\r\nempty=\r\n"
              "[dbg]\r\nneg=-1\r\ntrail=12abc\r\nword=abc\r\nplus=+7\r\nhuge=99999999999\r\n"
              "long=" + std::string(1500, 'z') + "\r\n");
    struct StrCase {
        const char* section;
        const char* key;
        std::string expected;
    };
    const StrCase strs[] = {
        {"param", "bgip", "10.0.0.5"},       // names ignore case, blanks trimmed
        {"PARAM", "ScName", "Hall Speakers"},  // surrounding quotes dropped
        {"param", "empty", ""},
        {"param", "missing", "def"},
        {"nosection", "bgip", "def"},
        {"dbg", "long", std::string(1023, 'z')},  // at most 1023 bytes
    };
    for (const auto& c : strs)
        EXPECT_EQ(IniGetString(ini, c.section, c.key, "def"), c.expected) << c.key;
    EXPECT_EQ(IniGetString(dir / "nofile.ini", "param", "bgip", "def"), "def");

    struct IntCase {
        const char* key;
        int expected;
    };
    const IntCase ints[] = {{"neg", -1}, {"trail", 12}, {"word", 0}, {"plus", 7}, {"huge", 2147483647}, {"missing", 5}};
    for (const auto& c : ints)
        EXPECT_EQ(IniGetInt(ini, "dbg", c.key, 5), c.expected) << c.key;
}

TEST(IniFile, WriteKeepsTheRestOfTheFile)
{
    TempDir dir;
    const std::string ini = dir / "a.ini";
    WriteFile(ini, "; keep me\r\n[param]\r\nbgip=1.2.3.4\r\n\r\n[dbg]\r\nsocketnomm=1\r\n");
    ASSERT_TRUE(IniWriteString(ini, "PARAM", "BGIP", "5.6.7.8"));  // replaces in place
    ASSERT_TRUE(IniWriteString(ini, "param", "scname", "Hall"));   // added to its section
    ASSERT_TRUE(IniWriteString(ini, "new", "k", "v"));             // new section at the end
    EXPECT_EQ(ReadFile(ini),
              "; keep me\r\n[param]\r\nBGIP=5.6.7.8\r\nscname=Hall\r\n\r\n[dbg]\r\nsocketnomm=1\r\n[new]\r\nk=v\r\n");
    EXPECT_EQ(IniGetString(ini, "param", "bgip", ""), "5.6.7.8");

    const std::string fresh = dir / "fresh.ini";
    ASSERT_TRUE(IniWriteString(fresh, "param", "bgip", "9.9.9.9"));
    EXPECT_EQ(IniGetString(fresh, "param", "bgip", ""), "9.9.9.9");
    EXPECT_FALSE(IniWriteString("/proc/no/such/dir/x.ini", "param", "bgip", "1"));
}

// A settings file saved by Windows Notepad starts with a UTF-8 byte-order mark: it is read as
// without one, and a write goes into its [param] section and keeps the mark.
TEST(IniFile, AByteOrderMarkIsSkippedAndKept)
{
    TempDir dir;
    const std::string ini = dir / "Vudazuruzorav.ini";
    const std::string bom = "\xEF\xBB\xBF";
    WriteFile(ini, bom + "[param]\r\nbgip=10.0.0.5\r\n");
    EXPECT_EQ(IniGetString(ini, "param", "bgip", ""), "10.0.0.5");
    ASSERT_TRUE(IniWriteString(ini, "param", "scname", "Hall"));
    EXPECT_EQ(ReadFile(ini), bom + "[param]\r\nbgip=10.0.0.5\r\nscname=Hall\r\n");
    ServerCfg cfg;
    EXPECT_TRUE(cfg.ParseCfg(ini));
    EXPECT_EQ(cfg.scname(), "Hall");
}

// A settings file in GBK (the Windows program's) is read in UTF-8 as a whole, and stays in
// GBK when the window saves into it, the new value too; a value that has no GBK form turns
// the file into UTF-8 throughout, so that it is never in two code pages.
TEST(IniFile, AFileInGbkStaysInOneCodePage)
{
    const auto gbk = [](const std::string& utf8) { return ConvertCharset(utf8, "UTF-8", "GBK"); };
    TempDir dir;
    const std::string ini = dir / "Vudazuruzorav.ini";
    const std::string before = "; 后台地址\r\n[param]\r\nbgip=10.0.0.5\r\n";
    WriteFile(ini, gbk(before));
    EXPECT_EQ(IniFileReading(ini), TextOrigin::Gbk);
    ASSERT_TRUE(IniWriteString(ini, "param", "scname", "大厅音箱"));
    EXPECT_EQ(ReadFile(ini), gbk(before + "scname=大厅音箱\r\n"));
    EXPECT_EQ(IniGetString(ini, "param", "scname", ""), "大厅音箱");

    ASSERT_TRUE(IniWriteString(ini, "param", "scname", "Speaker \xF0\x9F\x94\x8A"));  // an emoji: no GBK form
    EXPECT_EQ(ReadFile(ini), before + "scname=Speaker \xF0\x9F\x94\x8A\r\n");
    EXPECT_EQ(IniFileReading(ini), TextOrigin::AsIs);
}

// What a "bgip" value is: an address, a host name (looked up at each pull), or neither.
TEST(ServerCfg, BackendAddressKinds)
{
    const std::pair<const char*, BackendAddressKind> cases[] = {
        {"", BackendAddressKind::None},
        {"10.0.0.5", BackendAddressKind::Ipv4},
        {"localhost", BackendAddressKind::HostName},
        {"backend-1.campus.lan", BackendAddressKind::HostName},
        {"10.0.0.256", BackendAddressKind::Invalid},  // a mistyped address is no name
        {"10.0.0", BackendAddressKind::Invalid},
        {"back end", BackendAddressKind::Invalid},
        {"-backend", BackendAddressKind::Invalid},
        {"backend-.lan", BackendAddressKind::Invalid},
        {"a..b", BackendAddressKind::Invalid},
        {"http://10.0.0.5", BackendAddressKind::Invalid},
        {"10.0.0.5:6005", BackendAddressKind::Invalid},
    };
    for (const auto& [text, kind] : cases)
        EXPECT_EQ(ClassifyBackendAddress(text), kind) << text;
    EXPECT_EQ(ClassifyBackendAddress(std::string(64, 'a') + ".lan"), BackendAddressKind::Invalid);
}

TEST(ServerCfg, SwitchesAreReadOnlyWithAnAddress)
{
    struct Case {
        const char* name;
        std::string ini;
        bool ok;
        std::string bgip, scname;
        bool localconfig, saveconfig, socketnomm;
    };
    const Case cases[] = {
        {"no address: switches stay off", "[param]\nscname=X\n[dbg]\nlocalconfig=1\nsocketnomm=1\n", false, "", "", false,
         false, false},
        {"address and switches", "[param]\nbgip=host.example\nscname=Hall\n[dbg]\nlocalconfig=2\nsaveconfig=0\nsocketnomm=-1\n",
         true, "host.example", "Hall", true, false, true},
        {"not a number reads 0", "[param]\nbgip=1.2.3.4\n[dbg]\nsaveconfig=yes\n", true, "1.2.3.4", "", false, false, false},
    };
    for (const auto& c : cases) {
        TempDir dir;
        WriteFile(dir / "Vudazuruzorav.ini", c.ini);
        ServerCfg cfg;
        EXPECT_EQ(cfg.ParseCfg(dir / "Vudazuruzorav.ini"), c.ok) << c.name;
        EXPECT_EQ(cfg.bgip(), c.bgip) << c.name;
        EXPECT_EQ(cfg.scname(), c.scname) << c.name;
        EXPECT_EQ(cfg.localconfig(), c.localconfig) << c.name;
        EXPECT_EQ(cfg.saveconfig(), c.saveconfig) << c.name;
        EXPECT_EQ(cfg.socketnomm(), c.socketnomm) << c.name;
        EXPECT_EQ(cfg.path(), dir / "Vudazuruzorav.ini");
    }
    ServerCfg missing;
    EXPECT_FALSE(missing.ParseCfg("/no/such/Vudazuruzorav.ini"));
}
