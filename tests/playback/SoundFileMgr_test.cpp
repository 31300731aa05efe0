// The sound file catalogue: "sound_files.json" in the program folder, codes to paths under
// voice/, the fallback voice/<code>.wav, and which files GetSoundFiles keeps.

#include <string>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "TestSupport.h"
#include "playback/SoundFileMgr.h"
#include "shell/log/Log.h"

namespace {

// spdlog keeps loggers in a process-wide registry under unique names, so the fixture must free
// this name before it creates the logger again for the next test.
const char kLoggerName[] = "catalogue_test";

// GoogleTest builds a new fixture object for each test, so the program folder `dir_` and the log
// folder `log_` start empty each time. They are separate, which keeps the log file out of the
// folder the catalogue is read from.
class SoundFileMgrTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ::mkdir((dir_ / "voice").c_str(), 0755);
        // Dropping a name that is not registered does nothing, so this also works for the first
        // test.
        spdlog::drop(kLoggerName);
        InitLogger(MainLoggerSlot(), log_ / "qmVoiceSrv.log", kLoggerName);
    }
    void TearDown() override
    {
        // The slot and spdlog's registry both refer to the logger, so both are cleared. TearDown
        // runs before the fixture's members are destroyed, so this happens while the log folder
        // still exists.
        MainLoggerSlot().reset();
        spdlog::drop(kLoggerName);
    }
    std::vector<std::string> LogLines() const { return vztest::ReadLogLines(log_ / "qmVoiceSrv.log"); }
    // Counts lines, not occurrences: a line that holds the text twice adds one. It covers the log
    // since SetUp, so a test that loads several catalogues has to compare counts from before and
    // after.
    size_t LogCount(const std::string& text) const
    {
        size_t n = 0;
        for (const auto& line : LogLines())
            n += line.find(text) != std::string::npos;
        return n;
    }
    // Four bytes are enough because the catalogue only needs files that open; nothing here decodes
    // them. `rel` starts at the program folder, so clips need the "voice/" prefix.
    void Touch(const std::string& rel) { vztest::WriteFile(dir_ / rel, "RIFF"); }

    vztest::TempDir dir_;
    vztest::TempDir log_;
};

// Each row checks three things: the result of InitSoundFiles, what it logged, and the paths looked
// up afterwards. Lookups are made after failed loads too, since the fallback names must still work
// then.
TEST_F(SoundFileMgrTest, LoadsTheCatalogue)
{
    struct Lookup {
        const char* code;
        const char* rel;  // expected path below the program folder
    };
    // The logged size tells how many entries were kept: "Seat" and "SEAT" share one, which with
    // "ding" makes 2. Of the seven bad-entry elements only "ok" counts; its path equals its
    // fallback, so the size is what proves it was loaded. Code "5" giving voice/5.wav and not
    // n.wav shows that a numeric id is not turned into text. In the rows that return false, "a"
    // gives voice/a.wav, so nothing of the rejected catalogue is used.
    const struct {
        const char* what;
        const char* json;  // nullptr: no file
        bool result;
        const char* logged;  // nullptr: nothing logged
        std::vector<Lookup> lookups;
    } cases[] = {
        {"no catalogue: info line, fallback names", nullptr, true, "[SoundFileMgr::InitSoundFiles] no read sound_files",
         {{"abc", "voice/abc.wav"}}},
        {"entries in order, a later id replaces an earlier one ignoring case",
         R"({"sound_files":[{"id":"Seat","path":"x.wav"},{"id":"SEAT","path":"y.wav"},{"id":"ding","path":"d.mp3"}]})",
         true, "[SoundFileMgr::InitSoundFiles] sound files:size=2",
         {{"seat", "voice/y.wav"}, {"Ding", "voice/d.mp3"}, {"other", "voice/other.wav"}}},
        {"bad entries are skipped and not counted",
         R"({"sound_files":[{"id":"e","path":""},{"id":5,"path":"n.wav"},{"id":"","path":"x.wav"},7,"s",
             {"path":"p.wav"},{"id":"ok","path":"ok.wav","extra":1}],"other":true})",
         true, "[SoundFileMgr::InitSoundFiles] sound files:size=1",
         {{"e", "voice/e.wav"}, {"5", "voice/5.wav"}, {"ok", "voice/ok.wav"}}},
        {"backslashes in a path become slashes", R"({"sound_files":[{"id":"1","path":"num\\1.wav"}]})", true,
         "[SoundFileMgr::InitSoundFiles] sound files:size=1", {{"1", "voice/num/1.wav"}}},
        {"sound_files not an array: false, nothing logged", R"({"sound_files":{"id":"a","path":"a.wav"}})", false,
         nullptr, {{"a", "voice/a.wav"}}},
        {"root not an object", R"([{"id":"a","path":"b.wav"}])", false, nullptr, {{"a", "voice/a.wav"}}},
        {"not JSON", "{\"sound_files\": [", false, "[SoundFileMgr::InitSoundFiles] parse fail", {{"a", "voice/a.wav"}}},
        {"nesting deeper than the parser takes", nullptr, false, "[SoundFileMgr::InitSoundFiles] parse fail", {}},
        {"comments and trailing text are accepted",
         "// voice\n{\"sound_files\":[{\"id\":\"a\",\"path\":\"b.wav\"}]} trailing", true,
         "[SoundFileMgr::InitSoundFiles] sound files:size=1", {{"A", "voice/b.wav"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new folder for each row keeps one row's catalogue from being read by the next. It has
        // no voice folder, so the lookups return paths as built, without any clip existing.
        vztest::TempDir folder;
        std::string json = c.json ? c.json : "";
        // This row is recognised by the word "nesting" in its label, and its text of 2000 nested
        // arrays is built here. Without that word it would run as a row with no catalogue file.
        if (std::string(c.what).find("nesting") != std::string::npos)
            json = "{\"sound_files\":" + std::string(2000, '[') + std::string(2000, ']') + "}";
        if (!json.empty())
            vztest::WriteFile(folder / "sound_files.json", json);
        // The rows share one log and several expect the same "size=1" line, so only the increase
        // by one says that this row wrote it.
        const size_t before = c.logged ? LogCount(c.logged) : 0;
        const size_t linesBefore = LogLines().size();
        SoundFileMgr mgr(folder.path());
        EXPECT_EQ(mgr.InitSoundFiles(), c.result);
        if (c.logged)
            EXPECT_EQ(LogCount(c.logged), before + 1);
        else
            EXPECT_EQ(LogLines().size(), linesBefore);
        // `path()` ends with a slash, so the relative path is appended directly.
        for (const auto& l : c.lookups)
            EXPECT_EQ(mgr.GetSoundFile(l.code), folder.path() + l.rel) << l.code;
    }
}

// A path that is a folder and a path that cannot be opened are told apart: the first counts as no
// catalogue and succeeds, the second fails and logs the error number.
TEST_F(SoundFileMgrTest, UnreadableCatalogueIsAReadFailure)
{
    // A catalogue path that exists but cannot be opened for reading.
    ::mkdir((dir_ / "sound_files.json").c_str(), 0755);
    SoundFileMgr asFolder(dir_.path());
    EXPECT_TRUE(asFolder.InitSoundFiles()) << "a folder counts as no catalogue";

    // A socket: it exists and is no folder, but it cannot be opened as a file.
    vztest::TempDir other;
    const std::string path = other / "sound_files.json";
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // `sun_path` is a small fixed array. The strict comparison leaves room for the terminating
    // zero that the copy below includes, and a temporary path that is too long ends the test here
    // instead of overrunning the array.
    ASSERT_LT(path.size(), sizeof(addr.sun_path));
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    // Binding is what creates the socket file at the catalogue's path; no listen or connection is
    // needed. Opening such a file fails with ENXIO even for root, which permission bits would not
    // stop.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    SoundFileMgr mgr(other.path());
    EXPECT_FALSE(mgr.InitSoundFiles());
    ::close(fd);
    EXPECT_EQ(LogCount("[SoundFileMgr::InitSoundFiles] read fail:6"), 1u);  // ENXIO
}

TEST_F(SoundFileMgrTest, GetSoundFilesKeepsOnlyFilesThatOpenInCodeOrder)
{
    // The raw string keeps both backslashes, and JSON reads them as one, so "one" names num\1.wav.
    // "dir" names a folder that is created below, and the file for "two" is never created.
    vztest::WriteFile(dir_ / "sound_files.json",
                      R"({"sound_files":[{"id":"one","path":"num\\1.wav"},{"id":"two","path":"num/2.wav"},)"
                      R"({"id":"dir","path":"num"}]})");
    ::mkdir((dir_ / "voice/num").c_str(), 0755);
    Touch("voice/num/1.wav");
    Touch("voice/three.wav");
    SoundFileMgr mgr(dir_.path());
    ASSERT_TRUE(mgr.InitSoundFiles());
    const std::vector<std::string> expected{dir_ / "voice/num/1.wav", dir_ / "voice/three.wav"};
    // "three" has no entry and is found through its fallback name, so catalogue and fallback clips
    // mix in one list, in the order of the codes asked for.
    EXPECT_EQ(mgr.GetSoundFiles({"one", "two", "three"}), expected) << "the missing second file is dropped";
    EXPECT_TRUE(mgr.GetSoundFiles({"two", "four", "dir"}).empty()) << "none exists (a folder is not a file)";
    EXPECT_TRUE(mgr.GetSoundFiles({}).empty());
}

TEST_F(SoundFileMgrTest, NamesSpelledInAnotherCaseAreFound)
{
    // A voice folder copied from Windows: the catalogue and the codes say one case, the
    // files another.
    vztest::WriteFile(dir_ / "sound_files.json",
                      R"({"sound_files":[{"id":"call","path":"Calls\\PleaseTo1.WAV"}]})");
    ::mkdir((dir_ / "voice/calls").c_str(), 0755);
    Touch("voice/calls/pleaseto1.wav");
    Touch("voice/A.wav");
    SoundFileMgr mgr(dir_.path());
    ASSERT_TRUE(mgr.InitSoundFiles());
    // The folder and the file both differ in case from the entry (Calls and calls, PleaseTo1.WAV
    // and pleaseto1.wav), so each part of the path has to be matched ignoring case. The path
    // returned has the spelling on disk, which a case-sensitive file system needs to open it.
    EXPECT_EQ(mgr.GetSoundFile("call"), dir_ / "voice/calls/pleaseto1.wav");
    EXPECT_EQ(mgr.GetSoundFile("a"), dir_ / "voice/A.wav");
    EXPECT_EQ(mgr.GetSoundFiles({"CALL", "a", "b"}),
              (std::vector<std::string>{dir_ / "voice/calls/pleaseto1.wav", dir_ / "voice/A.wav"}));
    // A name found nowhere is returned as built.
    EXPECT_EQ(mgr.GetSoundFile("b"), dir_ / "voice/b.wav");
}

TEST_F(SoundFileMgrTest, CodesFromOutsideStayInTheVoiceFolder)
{
    // Codes arrive from other machines. A code without an entry names a file in voice/ or in
    // a subfolder of it, written with '\' as a Windows peer or timetable writes it, or with
    // '/'; nothing that leaves voice/ or cannot be a name.
    vztest::WriteFile(dir_ / "sound_files.json", R"({"sound_files":[{"id":"up/sub","path":"num/1.wav"}]})");
    ::mkdir((dir_ / "voice/num").c_str(), 0755);
    ::mkdir((dir_ / "voice/bell").c_str(), 0755);
    Touch("voice/num/1.wav");
    // This file exists just outside voice/, so "../secret" is refused for where it leads and not
    // because nothing is there.
    Touch("secret.wav");
    Touch("voice/num/2.wav");
    Touch("voice/bell/school.wav");
    SoundFileMgr mgr(dir_.path());
    ASSERT_TRUE(mgr.InitSoundFiles());
    // ".wav" is added to the last part, so "num\.." becomes the file name "...wav" inside num,
    // while in "num\..\x" the ".." is a whole part and is refused. "UP/SUB" gives num/1.wav
    // because the catalogue is asked before the code is taken as a path. The two codes with a zero
    // byte are built with explicit lengths (15 and 12); without them the string would end at the
    // zero and the first would be just "x".
    const struct {
        std::string code;
        std::string path;  // empty: refused
    } cases[] = {
        // accepted
        {"bell\\school", dir_ / "voice/bell/school.wav"},
        {"BELL\\School", dir_ / "voice/bell/school.wav"},  // found ignoring case, as every clip
        {"bell/school", dir_ / "voice/bell/school.wav"},
        {"num/2", dir_ / "voice/num/2.wav"},
        {"a\\b", dir_ / "voice/a/b.wav"},
        {"x\\y/z", dir_ / "voice/x/y/z.wav"},
        {"./num\\2", dir_ / "voice/./num/2.wav"},
        {"num\\..", dir_ / "voice/num/...wav"},  // a file name, not a step up
        {"UP/SUB", dir_ / "voice/num/1.wav"},      // the catalogue's entry
        {"..", dir_ / "voice/...wav"},
        // refused: leaves voice/
        {"../secret", ""},
        {"..\\secret", ""},
        {"num/../../secret", ""},
        {"num\\..\\x", ""},
        {"/etc/passwd", ""},
        {"\\etc\\passwd", ""},
        // refused: cannot be a name
        {"a//b", ""},
        {"a\\\\b", ""},
        {"bell\\", ""},
        {"/", ""},
        {std::string("x\0/../../secret", 15), ""},
        {std::string("bell\\sch\0ool", 12), ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(mgr.GetSoundFile(c.code), c.path) << c.code;
    // Refused codes are left out without disturbing the rest, and the order asked for is kept:
    // num/2.wav comes before num/1.wav.
    EXPECT_EQ(mgr.GetSoundFiles({"../secret", "num/2", "up/sub", "bell\\school", "..\\secret"}),
              (std::vector<std::string>{dir_ / "voice/num/2.wav", dir_ / "voice/num/1.wav",
                                        dir_ / "voice/bell/school.wav"}));
    // One line comes from the loop and one from the GetSoundFiles call. "num/../../secret" does
    // not add to the count, because the text searched for has the code directly after the colon.
    EXPECT_EQ(LogCount("[SoundFileMgr::GetSoundFile] code names no file in the voice folder:../secret"), 2u);
}

}  // namespace
