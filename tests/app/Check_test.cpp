// The configuration test (--check): the real service program run on program folders that are
// whole or broken in one way each; every finding is one line that names its file, and the
// exit code says whether anything is wrong. With --pull it asks the backend simulator.

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "TestSupport.h"
#include "playback/SoundFileMgr.h"
#include "shell/settings/ServerCfg.h"
#include "shell/text/TextConv.h"

using namespace std::chrono_literals;
using vztest::BuildPath;
using vztest::Child;
using vztest::TempDir;
using vztest::WaitFor;
using vztest::WriteFile;

namespace {

const char* const kKeyFile = vztest::kTestKeyFile;
// Two keys other than the folder's: with the first, the timetable below deciphers to bytes
// that begin with a digit (which a lenient JSON reader takes for a number); with the second,
// to bytes that are no JSON at all.
const char* const kOtherKeyFiles[] = {
    "key=000102030405060708090a0b0c0d0e0f\niv=2b7e151628aed2a6abf7158809cf4f3c\n",
    "key=0f0e0d0c0b0a09080706050403020100\niv=00112233445566778899aabbccddeeff\n",
};
// The one output device that SDL's dummy and disk drivers list.
const char kDeviceName[] = "System audio output device";

// What the program printed: the finding lines and the summary line after them.
struct Report {
    int exit = -1;
    std::vector<std::string> findings;
    std::string summary;
    std::string out;
    std::string err;

    std::string Text() const { return "exit " + std::to_string(exit) + "\nstdout:\n" + out + "stderr:\n" + err; }
};

// A program folder as a site has it: settings with the backend on the loopback address and
// the loudspeaker the test drivers list, a message key readable by its owner only, and a
// catalogue whose every code has a clip that decodes (the calls' digits, "MachineNum",
// "xiaji" and the four codes of role 1; role 1's call code lies in a subfolder written the
// Windows way).
struct Site {
    TempDir home;
    std::vector<std::pair<std::string, std::string>> entries;  // code, path under voice/

    Site()
    {
        ::mkdir((home / "voice").c_str(), 0755);
        ::mkdir((home / "voice/calls").c_str(), 0755);
        WriteIni("[param]\r\nbgip=127.0.0.1\r\nscname=" + std::string(kDeviceName) + "\r\n");
        WriteKey(kKeyFile);
        for (int d = 0; d <= 9; ++d)
            AddClip(std::to_string(d));
        for (const char* code : {"MachineNum", "xiaji", "attention1", "seatcall1", "tobar1"})
            AddClip(code);
        AddClip("pleaseto1", "calls\\pleaseto1.wav");
        WriteCatalogue();
    }

    std::string Ini() const { return home / "Vudazuruzorav.ini"; }
    std::string Key() const { return home / "message.key"; }
    std::string Catalogue() const { return home / "sound_files.json"; }
    std::string Voice(const std::string& file) const { return home / ("voice/" + file); }

    void WriteIni(const std::string& text) const { WriteFile(Ini(), text); }
    void WriteKey(const std::string& text) const
    {
        WriteFile(Key(), text);
        ::chmod(Key().c_str(), 0600);
    }
    // A clip for `code` at voice/<file> (default <code>.wav) and its catalogue entry.
    void AddClip(const std::string& code, std::string file = "")
    {
        if (file.empty())
            file = code + ".wav";
        std::string onDisk = file;
        for (char& c : onDisk)
            if (c == '\\')
                c = '/';
        WriteFile(Voice(onDisk), vztest::MakeWav(static_cast<int16_t>(1000 + entries.size()), 40));
        entries.emplace_back(code, file);
    }
    // Drops the code's entry and its clip.
    void RemoveClip(const std::string& code)
    {
        for (auto it = entries.begin(); it != entries.end(); ++it)
            if (it->first == code) {
                ::unlink(Voice(it->second).c_str());
                entries.erase(it);
                return;
            }
    }
    void WriteCatalogue() const
    {
        std::string text = "{\"sound_files\":[\n";
        for (size_t i = 0; i < entries.size(); ++i) {
            std::string path;
            for (char c : entries[i].second)
                path += c == '\\' ? std::string("\\\\") : std::string(1, c);
            text += "  {\"id\":\"" + entries[i].first + "\",\"path\":\"" + path + "\"}";
            text += i + 1 < entries.size() ? ",\n" : "\n";
        }
        text += "]}\n";
        WriteFile(Catalogue(), text);
    }

    Report Check(const std::vector<std::string>& extra = {}, std::vector<std::string> env = {}) const
    {
        std::vector<std::string> argv = {BuildPath("vudazuruzoravd"), "--check", "--home", home.path()};
        argv.insert(argv.end(), extra.begin(), extra.end());
        if (env.empty())
            env = {"SDL_AUDIODRIVER=dummy"};
        Child c(argv, env);
        Report r;
        r.exit = c.Wait(60s);
        r.out = c.Stdout();
        r.err = c.Stderr();
        std::istringstream in(r.out);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        if (!lines.empty()) {
            r.summary = lines.back();
            lines.pop_back();
        }
        r.findings = lines;
        return r;
    }
};

bool StartsWith(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

void RemoveTree(const std::string& path)
{
    const std::string command = "rm -rf '" + path + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
}

void ChownTree(const std::string& path, uid_t uid)
{
    const std::string command = "chown -R " + std::to_string(uid) + ":" + std::to_string(uid) + " '" + path + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
}

// The backend simulator on a free loopback port, answering with `sections`; its message key
// is the one in `keyFile`.
struct Backend {
    TempDir home;
    uint16_t port = vztest::FreePort();
    std::unique_ptr<Child> child;

    bool Start(const std::string& sections, const std::string& keyFile = kKeyFile,
               const std::vector<std::string>& extra = {})
    {
        WriteFile(home / "message.key", keyFile);
        ::chmod((home / "message.key").c_str(), 0600);
        WriteFile(home / "sections.json", sections);
        std::vector<std::string> argv = {BuildPath("vudazur-backend"), "--home", home.path(), "--port",
                                         std::to_string(port), "--sections", home / "sections.json"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        child = std::make_unique<Child>(argv);
        return WaitFor([&] { return child->Stdout().find("listening on") != std::string::npos; }, 10s);
    }
    ~Backend()
    {
        if (child) {
            child->Signal(SIGTERM);
            child->Wait(5s);
        }
    }
};

// A timetable of one timed and one in-turn announcement, spoken with the given codes.
std::string Sections(const std::string& timedCode, const std::string& inTurnCode)
{
    return R"({"voice_global":{"seatOn":0,"callTimes":2},"voice_call":"","voice_daily":[)"
           R"({"playType":1,"voiceCode":")" + timedCode + R"(","playTimeInterval":"[\"08:30\",\"12:00\"]"},)"
           R"({"playType":3,"voiceCode":")" + inTurnCode +
           R"(","playTimeInterval":"[{\"beginTime\":\"09:00\",\"endTime\":\"10:00\",\"interval\":\"15\"}]"}]})";
}

}  // namespace

TEST(Check, WholeFolderHasNothingToReport)
{
    Site site;
    const Report r = site.Check();
    EXPECT_EQ(r.exit, 0) << r.Text();
    EXPECT_TRUE(r.findings.empty()) << r.Text();
    EXPECT_FALSE(r.summary.empty()) << r.Text();
    // The loudspeakers were listed through the driver SDL_AUDIODRIVER names.
    EXPECT_NE(r.summary.find("; audio driver dummy; "), std::string::npos) << r.Text();
    // Nothing of the terminal's own: no log file, no lock, nothing written into the folder.
    EXPECT_FALSE(vztest::FileExists(site.home / "qmVoiceSrv.log"));
}

// Each broken folder gives exactly one finding, on a line that starts with the file concerned
// and says what to do after a dash; the exit code is 1.
TEST(Check, EachFaultIsOneLineNamingItsFile)
{
    struct Case {
        const char* name;
        std::function<void(Site&)> breakIt;
        std::function<std::string(const Site&)> file;
        const char* says;  // also on the line
    };
    const std::vector<Case> cases = {
        {"no settings file", [](Site& s) { ::unlink(s.Ini().c_str()); }, [](const Site& s) { return s.Ini(); },
         "bgip"},
        {"no backend address", [](Site& s) { s.WriteIni("[param]\r\nscname=x\r\n"); },
         [](const Site& s) { return s.Ini(); }, "bgip"},
        {"key missing", [](Site& s) { ::unlink(s.Key().c_str()); }, [](const Site& s) { return s.Key(); }, "iv="},
        {"key readable by others", [](Site& s) { ::chmod(s.Key().c_str(), 0644); },
         [](const Site& s) { return s.Key(); }, "chmod 600"},
        {"key malformed", [](Site& s) { s.WriteKey("key=2b7e1516\niv=000102030405060708090a0b0c0d0e0f\n"); },
         [](const Site& s) { return s.Key(); }, "line 1"},
        {"catalogue not JSON", [](Site& s) { WriteFile(s.Catalogue(), "{\"sound_files\":[{\"id\":\"0\",}"); },
         [](const Site& s) { return s.Catalogue(); }, "JSON"},
        {"catalogue without its list", [](Site& s) { WriteFile(s.Catalogue(), "{\"sound_files\":{}}"); },
         [](const Site& s) { return s.Catalogue(); }, "sound_files"},
        {"entry whose file is missing",
         [](Site& s) {
             s.entries.emplace_back("bell", "chimes\\bell.wav");
             s.WriteCatalogue();
         },
         [](const Site& s) { return s.Voice("chimes/bell.wav"); }, "bell"},
        {"entry that is ignored",
         [](Site& s) {
             s.entries.emplace_back("", "nothing.wav");
             s.WriteCatalogue();
         },
         [](const Site& s) { return s.Catalogue(); }, "entry 17"},
        {"file that does not decode", [](Site& s) { WriteFile(s.Voice("xiaji.wav"), "RIFF but no sound at all"); },
         [](const Site& s) { return s.Voice("xiaji.wav"); }, "xiaji"},
        {"duplicate code",
         [](Site& s) {
             s.entries.emplace_back("MACHINENUM", "MachineNum.wav");
             s.WriteCatalogue();
         },
         [](const Site& s) { return s.Catalogue(); }, "MACHINENUM"},
        {"missing digit",
         [](Site& s) {
             s.RemoveClip("7");
             s.WriteCatalogue();
         },
         [](const Site& s) { return s.Voice("7.wav"); }, "\"7\""},
        {"missing MachineNum",
         [](Site& s) {
             s.RemoveClip("MachineNum");
             s.WriteCatalogue();
         },
         [](const Site& s) { return s.Voice("MachineNum.wav"); }, "4002"},
        {"missing xiaji",
         [](Site& s) {
             s.RemoveClip("xiaji");
             s.WriteCatalogue();
         },
         [](const Site& s) { return s.Voice("xiaji.wav"); }, "4004"},
        {"role without its seat call code",
         [](Site& s) {
             for (const char* code : {"pleaseto2", "attention2", "tobar2"})
                 s.AddClip(code);
             s.WriteCatalogue();
         },
         [](const Site& s) { return s.Voice("seatcall2.wav"); }, "role \"2\""},
        {"saved loudspeaker not present", [](Site& s) { s.WriteIni("[param]\r\nbgip=127.0.0.1\r\nscname=Hall Speakers\r\n"); },
         [](const Site& s) { return s.Ini(); }, "Hall Speakers"},
        {"backend address that is no address nor name", [](Site& s) { s.WriteIni("[param]\r\nbgip=10.0.0.256\r\n"); },
         [](const Site& s) { return s.Ini(); }, "neither an IPv4 address nor a host name"},
        {"status listener address that is no IPv4 address and port",
         [](Site& s) { s.WriteIni("[param]\r\nbgip=127.0.0.1\r\n[status]\r\nlisten=localhost:7708\r\n"); },
         [](const Site& s) { return s.Ini(); }, "[status] listen \"localhost:7708\""},
        {"voice folder missing", [](Site& s) { RemoveTree(s.home / "voice"); },
         [](const Site& s) { return s.home / "voice/"; }, "no announcement can play"},
        {"voice folder is a file",
         [](Site& s) {
             RemoveTree(s.home / "voice");
             WriteFile(s.home / "voice", "not a folder");
         },
         [](const Site& s) { return s.home / "voice"; }, "a file, not the folder"},
        {"clip cut short (its header declares more sound than it holds)",
         [](Site& s) {
             const std::string whole = vztest::MakeWav(1234, 2000);
             WriteFile(s.Voice("xiaji.wav"), whole.substr(0, 60));
         },
         [](const Site& s) { return s.Voice("xiaji.wav"); }, "declares 2.000 s of sound, the file holds 0.000 s"},
        {"catalogue entry neither UTF-8 nor GBK",
         [](Site& s) {
             s.entries.emplace_back("\xFF\xFE", "ding.wav");
             s.AddClip("ding");
             s.WriteCatalogue();
         },
         [](const Site& s) { return s.Catalogue(); }, "neither UTF-8 nor GBK"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Site site;
        c.breakIt(site);
        const Report r = site.Check();
        EXPECT_EQ(r.exit, 1) << r.Text();
        ASSERT_EQ(r.findings.size(), 1u) << r.Text();
        const std::string& line = r.findings[0];
        EXPECT_TRUE(StartsWith(line, c.file(site) + ": ")) << line;
        EXPECT_NE(line.find(c.says), std::string::npos) << line;
        EXPECT_NE(line.find(" \xE2\x80\x94 "), std::string::npos) << "no hint: " << line;
        EXPECT_FALSE(r.summary.empty()) << r.Text();
    }
}

// A folder as a Windows installation brings it: files that Notepad saved with a byte-order
// mark, a catalogue in the ANSI code page (GBK) whose names lie on the disk in UTF-8 (as a copy
// from a FAT or NTFS medium gives them), and the backend named by its host name: nothing is
// wrong, and the summary says how the catalogue and the address were read.
TEST(Check, AWindowsFolderAsItComes)
{
    Site site;
    const std::string bom = "\xEF\xBB\xBF";
    site.WriteIni(bom + "[param]\r\nbgip=localhost\r\nscname=" + std::string(kDeviceName) + "\r\n");
    site.WriteKey(bom + kKeyFile);
    const std::string name = "请到吧台";  // UTF-8 on the disk
    WriteFile(site.Voice(name + ".wav"), vztest::MakeWav(2222, 40));
    std::string catalogue = vztest::ReadFile(site.Catalogue());
    const std::string gbkEntry = "{\"id\":\"" + ConvertCharset(name, "UTF-8", "GBK") + "\",\"path\":\"" +
                                 ConvertCharset(name + ".wav", "UTF-8", "GBK") + "\"},\n";
    catalogue.insert(catalogue.find('{', 1), gbkEntry);
    WriteFile(site.Catalogue(), bom + catalogue);
    const Report r = site.Check();
    EXPECT_EQ(r.exit, 0) << r.Text();
    EXPECT_TRUE(r.findings.empty()) << r.Text();
    EXPECT_NE(r.summary.find("catalogue codes (sound_files.json read as GBK, written on Windows)"), std::string::npos)
        << r.summary;
    EXPECT_NE(r.summary.find("backend host name localhost (looked up at each pull)"), std::string::npos) << r.summary;
    // The clip itself is looked at: a GBK name whose clip is not there is named in UTF-8.
    ::unlink(site.Voice(name + ".wav").c_str());
    const Report missing = site.Check();
    ASSERT_EQ(missing.findings.size(), 1u) << missing.Text();
    EXPECT_TRUE(StartsWith(missing.findings[0], site.Voice(name + ".wav") + ": missing")) << missing.Text();
}

// Catalogues as Windows installations bring them, the clips' names on the disk in UTF-8. A file
// is read in one code page: GBK when it is not UTF-8 and is GBK throughout, so that a name whose
// GBK bytes happen to be valid UTF-8 ("缺失" would read "ȱʧ", "石" would read "ʯ") is read right
// beside one that is not; in a UTF-8 file, an entry is read as GBK when only that reading names
// a file in voice/. What the terminal's catalogue gives for each code, and what --check says.
TEST(Check, CataloguesAreReadInOneCodePage)
{
    const auto gbk = [](const std::string& utf8) { return ConvertCharset(utf8, "UTF-8", "GBK"); };
    const auto entry = [&](const std::string& name) { return std::make_pair(gbk(name), gbk(name + ".wav")); };
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> entries;  // the file's first entries, as written
        std::vector<std::string> clips;                            // voice/<clip>.wav on the disk
        std::vector<std::string> read;  // each code as read (UTF-8): the terminal finds voice/<code>.wav
        std::vector<std::string> says;  // in a finding or the summary
        int exit;
    };
    const Case cases[] = {
        {"UTF-8 throughout", {{"缺失", "缺失.wav"}}, {"缺失"}, {"缺失"}, {"(sound_files.json read as UTF-8)"}, 0},
        {"one entry is not UTF-8: the file is GBK", {entry("请到吧台")}, {"请到吧台"}, {"请到吧台"},
         {"(sound_files.json read as GBK, written on Windows)"}, 0},
        {"GBK names that are valid UTF-8 too, beside one that is not",
         {entry("缺失"), entry("石"), entry("请到吧台")}, {"缺失", "石", "请到吧台"}, {"缺失", "石", "请到吧台"},
         {"(sound_files.json read as GBK, written on Windows)"}, 0},
        {"UTF-8 throughout, one entry names a file only when read as GBK", {entry("缺失")}, {"缺失"}, {"缺失"},
         {"(sound_files.json read as UTF-8)", "entries read as GBK, the reading that names a file in voice/: 1 "
                                              "\"缺失.wav\""},
         0},
        {"UTF-8 throughout, an entry that names a file in neither reading", {entry("缺失")}, {}, {"ȱʧ"},
         {"(sound_files.json read as UTF-8)", "voice/ȱʧ.wav: missing"}, 1},
        {"neither UTF-8 nor GBK throughout: entry by entry", {{"\xFF\xFE", "ding.wav"}, entry("请到吧台"), entry("石")},
         {"ding", "请到吧台", "石"}, {"请到吧台", "石"},
         {"(sound_files.json neither UTF-8 nor GBK throughout: read entry by entry, 1 of them as GBK)",
          "entry 1: its \"id\" is neither UTF-8 nor GBK text",
          "entries read as GBK, the reading that names a file in voice/: 3 \"石.wav\""},
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Site site;
        site.entries.insert(site.entries.begin(), c.entries.begin(), c.entries.end());
        site.WriteCatalogue();
        for (const std::string& clip : c.clips)
            WriteFile(site.Voice(clip + ".wav"), vztest::MakeWav(3333, 40));
        SoundFileMgr catalogue(site.home.path());
        ASSERT_TRUE(catalogue.InitSoundFiles());
        for (const std::string& code : c.read)
            EXPECT_EQ(catalogue.GetSoundFile(code), site.Voice(code + ".wav")) << code;
        const Report r = site.Check();
        EXPECT_EQ(r.exit, c.exit) << r.Text();
        for (const std::string& said : c.says)
            EXPECT_NE(r.out.find(said), std::string::npos) << said << "\n" << r.Text();
    }
}

// Settings files as Windows installations bring them: read in one code page, as the catalogue
// is; a name whose GBK bytes are valid UTF-8 is read as GBK only where another line of the file
// says it is GBK. The loudspeaker's name as the terminal reads it, and what --check says.
TEST(Check, SettingsAreReadInOneCodePage)
{
    const auto gbk = [](const std::string& utf8) { return ConvertCharset(utf8, "UTF-8", "GBK"); };
    const std::string head = "[param]\r\nbgip=127.0.0.1\r\nscname=";
    const struct {
        const char* name;
        std::string ini;
        std::string scname;  // UTF-8
        const char* reading;
    } cases[] = {
        {"UTF-8 throughout", head + "大厅音箱\r\n", "大厅音箱", "Vudazuruzorav.ini read as UTF-8"},
        {"a value that is not UTF-8: the file is GBK", gbk(head + "大厅音箱\r\n"), "大厅音箱",
         "Vudazuruzorav.ini read as GBK, written on Windows"},
        {"a GBK name that is valid UTF-8 too, beside a comment that is not", gbk("; 后台地址\r\n" + head + "石\r\n"),
         "石", "Vudazuruzorav.ini read as GBK, written on Windows"},
        {"the same name alone: nothing says GBK", head + gbk("石") + "\r\n", "ʯ", "Vudazuruzorav.ini read as UTF-8"},
        {"neither UTF-8 nor GBK throughout: value by value", "; \xFF\r\n" + head + gbk("大厅音箱") + "\r\n", "大厅音箱",
         "Vudazuruzorav.ini neither UTF-8 nor GBK throughout: read value by value"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Site site;
        site.WriteIni(c.ini);
        ServerCfg settings;
        ASSERT_TRUE(settings.ParseCfg(site.Ini()));
        EXPECT_EQ(settings.scname(), c.scname);
        const Report r = site.Check();
        EXPECT_NE(r.summary.find(c.reading), std::string::npos) << r.Text();
        ASSERT_EQ(r.findings.size(), 1u) << r.Text();
        EXPECT_NE(r.findings[0].find("the saved loudspeaker \"" + c.scname + "\""), std::string::npos) << r.Text();
    }
}

// The folder and the log must be writable by the user who runs the terminal (the state after
// the installation's chown step was forgotten): --check run as that user says so, once, and
// for the window program adds that Apply cannot save; a log that user cannot write is named.
TEST(Check, AFolderOrLogTheUserCannotWrite)
{
    if (::geteuid() != 0 || !vztest::FileExists("/usr/bin/setpriv"))
        GTEST_SKIP() << "needs root and setpriv to run the check as another user";
    const std::vector<std::string> asNobody = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    const auto run = [&](const Site& site, const char* program) {
        std::vector<std::string> argv = asNobody;
        for (const std::string& a : {BuildPath(program), std::string("--check"), std::string("--home"), site.home.path()})
            argv.push_back(a);
        Child c(argv, {"SDL_AUDIODRIVER=dummy", "QT_QPA_PLATFORM=offscreen"});
        Report r;
        r.exit = c.Wait(60s);
        r.out = c.Stdout();
        r.err = c.Stderr();
        std::istringstream in(r.out);
        for (std::string line; std::getline(in, line);)
            r.findings.push_back(line);
        return r;
    };
    const auto lines = [](const Report& r, const std::string& with) {
        std::vector<std::string> out;
        for (const auto& l : r.findings)
            if (l.find(with) != std::string::npos)
                out.push_back(l);
        return out;
    };
    // Everything readable by that user, the folder itself not writable.
    Site site;
    ChownTree(site.home.path(), 65534);
    ASSERT_EQ(::chown(site.home.path().c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(site.home.path().c_str(), 0755), 0);
    Report r = run(site, "vudazuruzoravd");
    EXPECT_EQ(r.exit, 1) << r.Text();
    auto found = lines(r, "cannot write here");
    ASSERT_EQ(found.size(), 1u) << r.Text();
    EXPECT_TRUE(StartsWith(found[0], site.home.path() + ": ")) << found[0];
    EXPECT_NE(found[0].find("the log cannot be created"), std::string::npos) << found[0];
    EXPECT_NE(found[0].find("chown -R vudazuruzorav:vudazuruzorav " + site.home.path()), std::string::npos) << found[0];
    EXPECT_EQ(found[0].find("Apply"), std::string::npos) << found[0];
    if (vztest::FileExists(BuildPath("VuDazurUzorav"))) {
        r = run(site, "VuDazurUzorav");
        found = lines(r, "cannot write here");
        ASSERT_EQ(found.size(), 1u) << r.Text();
        EXPECT_NE(found[0].find("Apply cannot save the settings"), std::string::npos) << found[0];
    }

    // The folder is the user's, the log is root's.
    ASSERT_EQ(::chown(site.home.path().c_str(), 65534, 65534), 0);
    WriteFile(site.home / "qmVoiceSrv.log", "");
    ASSERT_EQ(::chmod((site.home / "qmVoiceSrv.log").c_str(), 0644), 0);
    r = run(site, "vudazuruzoravd");
    EXPECT_EQ(r.exit, 1) << r.Text();
    found = lines(r, "cannot write the log");
    ASSERT_EQ(found.size(), 1u) << r.Text();
    EXPECT_TRUE(StartsWith(found[0], (site.home / "qmVoiceSrv.log") + ": ")) << found[0];
    // Root may read everything but is not who runs the terminal: as root there is nothing to say.
    EXPECT_EQ(site.Check().exit, 0);
}

// The clips are decoded without opening the loudspeaker: with SDL's disk driver, which
// writes everything an open device plays into a file, no file appears.
TEST(Check, DecodesWithoutOpeningTheLoudspeaker)
{
    Site site;
    TempDir out;
    const std::string disk = out / "played.raw";
    const Report r = site.Check({}, {"SDL_AUDIODRIVER=disk", "SDL_DISKAUDIOFILE=" + disk, "SDL_DISKAUDIODELAY=0"});
    EXPECT_EQ(r.exit, 0) << r.Text();
    EXPECT_TRUE(r.findings.empty()) << r.Text();
    EXPECT_FALSE(vztest::FileExists(disk));
    // A clip that does not decode is still found under that driver.
    WriteFile(site.Voice("3.wav"), "not a sound");
    const Report broken = site.Check({}, {"SDL_AUDIODRIVER=disk", "SDL_DISKAUDIOFILE=" + disk});
    EXPECT_EQ(broken.exit, 1) << broken.Text();
    ASSERT_EQ(broken.findings.size(), 1u) << broken.Text();
    EXPECT_TRUE(StartsWith(broken.findings[0], site.Voice("3.wav") + ": ")) << broken.Text();
    EXPECT_FALSE(vztest::FileExists(disk));
}

// The test runs beside a running terminal on the same folder: it takes no lock, opens no
// port, and leaves the terminal running.
TEST(Check, RunsBesideARunningTerminal)
{
    Site site;
    TempDir runtime;
    const std::string lockDir = runtime.path();
    Child terminal({BuildPath("vudazuruzoravd"), "--home", site.home.path(), "--lock-dir", lockDir, "--tcp-port",
                    std::to_string(vztest::FreePort()), "--http-port", std::to_string(vztest::FreePort()),
                    "--backend-port", std::to_string(vztest::FreePort())},
                   {"XDG_RUNTIME_DIR=" + runtime.path(), "SDL_AUDIODRIVER=dummy"});
    ASSERT_TRUE(WaitFor([&] { return vztest::LogHas(site.home / "qmVoiceSrv.log", "[HttpServer::_ServerThread] st!"); },
                        15s))
        << terminal.Stderr();
    const Report r = site.Check({"--lock-dir", lockDir});
    EXPECT_EQ(r.exit, 0) << r.Text();
    EXPECT_TRUE(r.findings.empty()) << r.Text();
    EXPECT_EQ(r.err.find("already running"), std::string::npos) << r.Text();
    EXPECT_TRUE(terminal.Running());
    terminal.Signal(SIGTERM);
    EXPECT_EQ(terminal.Wait(15s), 0);
}

// --pull: one pull from the backend simulator, every code of its timetable resolved.
TEST(Check, PullResolvesTheTimetable)
{
    if (!vztest::FileExists(BuildPath("vudazur-backend")))
        GTEST_SKIP() << "vudazur-backend is not built";
    Site site;
    Backend backend;
    ASSERT_TRUE(backend.Start(Sections("MachineNum", "tobar1")));
    const Report r = site.Check({"--pull", "--backend-port", std::to_string(backend.port)});
    EXPECT_EQ(r.exit, 0) << r.Text();
    EXPECT_TRUE(r.findings.empty()) << r.Text();
    EXPECT_NE(backend.child->Stdout().find("action=3001"), std::string::npos) << backend.child->Stdout();

    // A timetable code without a clip: one line naming the file the terminal would play.
    Backend other;
    ASSERT_TRUE(other.Start(Sections("MachineNum", "chimes\\\\noon")));
    const Report missing = site.Check({"--pull", "--backend-port", std::to_string(other.port)});
    EXPECT_EQ(missing.exit, 1) << missing.Text();
    ASSERT_EQ(missing.findings.size(), 1u) << missing.Text();
    EXPECT_TRUE(StartsWith(missing.findings[0], site.Voice("chimes/noon.wav") + ": ")) << missing.Text();
    EXPECT_NE(missing.findings[0].find("chimes\\noon"), std::string::npos) << missing.Text();
}

TEST(Check, PullFailuresSayWhatWentWrong)
{
    if (!vztest::FileExists(BuildPath("vudazur-backend")))
        GTEST_SKIP() << "vudazur-backend is not built";
    Site site;
    // Nobody listens on the port: the client's error is shown.
    const Report refused = site.Check({"--pull", "--backend-port", std::to_string(vztest::FreePort())});
    EXPECT_EQ(refused.exit, 1) << refused.Text();
    ASSERT_EQ(refused.findings.size(), 1u) << refused.Text();
    EXPECT_TRUE(StartsWith(refused.findings[0], site.Ini() + ": ")) << refused.Text();
    EXPECT_NE(refused.findings[0].find("code 7"), std::string::npos) << refused.Text();
    EXPECT_NE(refused.findings[0].find("refused"), std::string::npos) << refused.Text();
    // One line for the whole pull: how often it tried, and what every attempt met.
    EXPECT_NE(refused.findings[0].find(" failed: 4 attempts 2 s apart, over "), std::string::npos) << refused.Text();
    EXPECT_NE(refused.findings[0].find(", each: cannot connect to 127.0.0.1:"), std::string::npos) << refused.Text();
    EXPECT_EQ(refused.out.find("attempt", refused.out.find("attempts") + 1), std::string::npos) << refused.Text();

    // The first attempt meets a backend that hangs up without a reply, the others nobody:
    // still one line, with each kind of failure once and how often it came.
    {
        const uint16_t port = vztest::FreePort();
        const int listener = vztest::ListenOn(port, true);
        ASSERT_GE(listener, 0);
        std::thread hangUp([listener] {
            const int conn = ::accept(listener, nullptr, nullptr);
            ::close(listener);  // from now on the port refuses
            std::this_thread::sleep_for(200ms);
            char buf[4096];
            while (conn >= 0 && ::recv(conn, buf, sizeof(buf), MSG_DONTWAIT) > 0) {
            }
            ::close(conn);
        });
        const Report mixed = site.Check({"--pull", "--backend-port", std::to_string(port)});
        hangUp.join();
        EXPECT_EQ(mixed.exit, 1) << mixed.Text();
        ASSERT_EQ(mixed.findings.size(), 1u) << mixed.Text();
        const std::string& line = mixed.findings[0];
        EXPECT_NE(line.find(" failed: 4 attempts 2 s apart, over "), std::string::npos) << line;
        EXPECT_NE(line.find(") once, then cannot connect to 127.0.0.1:"), std::string::npos) << line;
        EXPECT_NE(line.find("Connection refused (code 7) 3 times"), std::string::npos) << line;
    }

    // The backend refuses: its code is shown.
    {
        Backend backend;
        ASSERT_TRUE(backend.Start(Sections("MachineNum", "xiaji"), kKeyFile, {"--code", "5"}));
        const Report refusal = site.Check({"--pull", "--backend-port", std::to_string(backend.port)});
        EXPECT_EQ(refusal.exit, 1) << refusal.Text();
        ASSERT_EQ(refusal.findings.size(), 1u) << refusal.Text();
        EXPECT_TRUE(StartsWith(refusal.findings[0], site.Ini() + ": ")) << refusal.Text();
        EXPECT_NE(refusal.findings[0].find("code 5"), std::string::npos) << refusal.Text();
    }

    // The backend holds another key: its reply does not decipher here.
    for (const char* otherKey : kOtherKeyFiles) {
        SCOPED_TRACE(otherKey);
        Backend backend;
        ASSERT_TRUE(backend.Start(Sections("MachineNum", "xiaji"), otherKey));
        const Report wrongKey = site.Check({"--pull", "--backend-port", std::to_string(backend.port)});
        EXPECT_EQ(wrongKey.exit, 1) << wrongKey.Text();
        ASSERT_EQ(wrongKey.findings.size(), 1u) << wrongKey.Text();
        EXPECT_TRUE(StartsWith(wrongKey.findings[0], site.Key() + ": ")) << wrongKey.Text();
        EXPECT_NE(wrongKey.findings[0].find("may differ from the backend's"), std::string::npos) << wrongKey.Text();
    }
}
