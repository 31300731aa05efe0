// What the operator reads without the scrambled log: the service program's standard error as
// the journal gets it (JOURNAL_STREAM names it), the announcements' outcomes in the status, and
// a folder as a Windows installation brings it. The programs are real (free loopback ports, a
// lock folder of their own, SDL's disk driver or an audio driver that does not exist).

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <json/value.h>
#include <json/writer.h>

#include "JournalReceiver.h"
#include "TerminalTools.h"
#include "TestSupport.h"
#include "shell/text/JsonUtil.h"
#include "shell/text/TextConv.h"

using namespace std::chrono_literals;
using vztest::BuildPath;
using vztest::Child;
using vztest::LinesWith;
using vztest::TempDir;

namespace {

const char kProgram[] = "vudazuruzoravd";


// A program folder in working order: settings with the backend on the loopback address, the
// key, a catalogue and clips ("ding" 0.1 s, "long" 3 s).
struct Site {
    TempDir home;
    TempDir runtime;
    uint16_t tcpPort = vztest::FreePort();
    uint16_t httpPort = vztest::FreePort();
    uint16_t backendPort = vztest::FreePort();
    std::unique_ptr<Child> child;

    Site()
    {
        ::mkdir((home / "voice").c_str(), 0755);
        vztest::WriteFile(home / "voice/ding.wav", vztest::MakeWav(3000, 100));
        vztest::WriteFile(home / "voice/long.wav", vztest::MakeWav(6000, 3000));
        vztest::WriteFile(home / "message.key", vztest::kTestKeyFile);
        ::chmod((home / "message.key").c_str(), 0600);
        vztest::WriteFile(home / "Vudazuruzorav.ini", "[param]\r\nbgip=127.0.0.1\r\n");
        vztest::WriteFile(home / "sound_files.json", R"({"sound_files":[{"id":"ding","path":"ding.wav"}]})");
    }
    ~Site()
    {
        if (child && child->Running()) {
            child->Signal(SIGTERM);
            child->Wait(15s);
        }
    }

    std::vector<std::string> Args() const
    {
        return {"--home", home.path(), "--lock-dir", runtime.path(), "--tcp-port", std::to_string(tcpPort),
                "--http-port", std::to_string(httpPort), "--backend-port", std::to_string(backendPort)};
    }
    std::vector<std::string> Env(const std::string& driver = "disk") const
    {
        return {"XDG_RUNTIME_DIR=" + runtime.path(), "SDL_AUDIODRIVER=" + driver,
                "SDL_DISKAUDIOFILE=" + (home / "out.raw"), "VUDAZUR_TRACE="};
    }
    void Start(const std::string& driver = "disk")
    {
        std::vector<std::string> argv = {BuildPath(kProgram)};
        for (const auto& a : Args())
            argv.push_back(a);
        child = std::make_unique<Child>(argv, Env(driver));
    }
    // Started the way systemd starts it: standard error is the journal's stream, and
    // JOURNAL_STREAM names it (its device and inode). Where a mount namespace can be made,
    // there is no journal's socket in it, so that the records come on standard error (and the
    // host's journal, if it has one, gets none); otherwise this machine's /run is as it is.
    void StartUnderJournal()
    {
        std::vector<std::string> argv = vztest::UnderJournal("");
        if (argv.empty())
            argv = {"/bin/sh", "-c", "JOURNAL_STREAM=$(stat -L -c %d:%i /proc/self/fd/2) exec \"$0\" \"$@\""};
        argv.push_back(BuildPath(kProgram));
        for (const auto& a : Args())
            argv.push_back(a);
        child = std::make_unique<Child>(argv, Env());
    }
    bool WaitErr(const std::string& part, size_t count = 1, std::chrono::milliseconds timeout = 20s) const
    {
        return vztest::WaitFor([&] { return LinesWith(child->Stderr(), part).size() >= count; }, timeout);
    }
    // The start's line comes before the TCP server listens: a call waits until it does.
    int Send(const std::vector<std::string>& args) const
    {
        vztest::WaitFor(
            [&] { return vztest::Accepts(tcpPort); },
            20s);
        return vztest::RunSend(home.path(), tcpPort, args).code;
    }
    Json::Value Status() const
    {
        const vztest::StatusRun r = vztest::QueryStatus(runtime.path());
        if (!r.json.isObject())
            ADD_FAILURE() << r.err << r.out;
        return r.json;
    }
    // The latest announcement whose codes begin with `code`, once there is one.
    Json::Value Announcement(const std::string& code) const
    {
        Json::Value found;
        vztest::WaitFor(
            [&] {
                const Json::Value status = Status();
                for (const auto& a : status["announcements"])
                    if (a["codes"].size() > 0 && a["codes"][0].asString() == code)
                        found = a;
                return found.isObject();
            },
            20s);
        return found;
    }
};

}  // namespace

// Under the journal, the terminal's story reads from its standard error alone, each event
// once, every line with its syslog priority: the start (version, folder, ports), a port taken
// at the start (in English, with the port) and its later recovery, the backend unreachable
// (not once per retry) and back, a reload's result, the announcements dropped at the stop, and
// the stop.
TEST(OperatorStory, TheJournalTellsTheStoryOnce)
{
    if (!vztest::FileExists(BuildPath("vudazur-backend")))
        GTEST_SKIP() << "vudazur-backend is not built";
    Site s;
    int held = vztest::ListenOn(s.httpPort);
    ASSERT_GE(held, 0);
    s.StartUnderJournal();
    const std::string p = std::string(kProgram) + ": ";
    ASSERT_TRUE(s.WaitErr("<6>" + p + "info: [main] " + kProgram + " " VZ_VERSION " started: folder " + s.home.path() +
                          ", TCP port " + std::to_string(s.tcpPort) + ", HTTP port " + std::to_string(s.httpPort) +
                          ", backend 127.0.0.1:" + std::to_string(s.backendPort)))
        << s.child->Stderr();
    ASSERT_TRUE(s.WaitErr("<3>" + p + "error: [HttpServer::_ServerThread] start fail:98 ")) << s.child->Stderr();
    EXPECT_EQ(LinesWith(s.child->Stderr(), "(hint: HTTP port " + std::to_string(s.httpPort) +
                                               " is taken by another program")
                  .size(),
              1u)
        << s.child->Stderr();

    // The backend does not answer: the pull is retried, the operator told once (the file log
    // has every failed pull).
    ASSERT_TRUE(vztest::WaitFor(
        [&] {
            size_t n = 0;
            for (const auto& l : vztest::ReadLogLines(s.home / "qmVoiceSrv.log"))
                n += l.find("pullconfig fail:") != std::string::npos;
            return n >= 2;
        },
        30s));
    EXPECT_EQ(LinesWith(s.child->Stderr(), "pullconfig fail:").size(), 1u) << s.child->Stderr();
    EXPECT_EQ(LinesWith(s.child->Stderr(), "<3>" + p + "error: [VoiceConfig::_StartMsgThread] pullconfig fail:id=1 ")
                  .size(),
              1u);

    // The backend comes up: told once that it is reachable again.
    // (Its timetable lies hours away: no entry joins the announcements counted below.)
    vztest::BackendSimulator backend(s.backendPort, vztest::DemoSectionsAwayFromNow());
    ASSERT_TRUE(s.WaitErr("<6>" + p + "info: [VoiceConfig::_StartMsgThread] backend 127.0.0.1:" +
                          std::to_string(s.backendPort) + " reachable again (unreachable since "))
        << s.child->Stderr();

    // The port comes free: the next try, within 30 s, listens and says so.
    ::close(held);
    held = -1;
    ASSERT_TRUE(s.WaitErr("<6>" + p + "info: [HttpServer::_ServerThread] listening on port " +
                              std::to_string(s.httpPort) + " after ",
                          1, 45s))
        << s.child->Stderr();

    // A reload's result.
    s.child->Signal(SIGHUP);
    ASSERT_TRUE(s.WaitErr("<6>" + p + "info: [ServerApp] reload: settings " + (s.home / "Vudazuruzorav.ini") +
                          ", key ok, catalogue 1 codes; pull queued"))
        << s.child->Stderr();

    // Three announcements of three seconds each, and the stop while the first plays (long
    // enough that a slow status query on a busy machine still sees the first one playing): it
    // ends, the two others are counted in one line.
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(s.Send({"4003", "voice_code=long"}), 0);
    ASSERT_TRUE(vztest::WaitFor([&] { return s.Status()["playing"].isObject(); }, 10s));
    s.child->Signal(SIGTERM);
    EXPECT_EQ(s.child->Wait(15s), 0);
    const std::string err = s.child->Stderr();
    EXPECT_EQ(LinesWith(err, "<6>" + p + "info: [VoicePlayer] stop: 2 queued announcements were not played").size(), 1u)
        << err;
    EXPECT_EQ(LinesWith(err, "<6>" + p + "info: [main] " + kProgram + " stopped").size(), 1u) << err;

    // Each event once; every line of the program's own has its priority.
    for (const char* once : {"started: folder", "start fail:", "pullconfig fail:", "reachable again", "listening on port",
                             "reload:", "stopped"})
        EXPECT_EQ(LinesWith(err, once).size(), 1u) << once << "\n" << err;
    for (const auto& line : LinesWith(err, p))
        EXPECT_TRUE(line.rfind("<3>", 0) == 0 || line.rfind("<4>", 0) == 0 || line.rfind("<6>", 0) == 0) << line;
}

// Outside the journal the same lines come without the priority.
TEST(OperatorStory, OutsideTheJournalNoPriorities)
{
    Site s;
    s.Start();
    ASSERT_TRUE(s.WaitErr(std::string(kProgram) + ": info: [main] " + kProgram)) << s.child->Stderr();
    EXPECT_EQ(s.child->Stderr().find("<6>"), std::string::npos) << s.child->Stderr();
}

// The log cannot be created (the folder's owner was not changed for the terminal's user): the
// operator hears so, and every later error still reaches standard error.
TEST(OperatorStory, WithoutItsLogFileErrorsStillReachTheOperator)
{
    Site s;
    ::mkdir((s.home / "qmVoiceSrv.log").c_str(), 0755);  // not a file the log can be
    ::unlink((s.home / "message.key").c_str());
    s.Start();
    ASSERT_TRUE(s.WaitErr(std::string(kProgram) + ": error: Failed opening file " + (s.home / "qmVoiceSrv.log")))
        << s.child->Stderr();
    ASSERT_TRUE(s.WaitErr(std::string(kProgram) + ": error: [LoadInstallationKey] no message key: " +
                          (s.home / "message.key")))
        << s.child->Stderr();
    ASSERT_TRUE(s.WaitErr(std::string(kProgram) + ": info: [main] " + kProgram)) << s.child->Stderr();
    EXPECT_TRUE(s.child->Running());
}

// No output device can be opened: an announcement's outcome is "no loudspeaker" with the
// device's error, in the log and in the status, not "clip missing". A clip that is missing
// with a working device is named: the file in the announcement, and once on standard error
// however often it is asked for.
TEST(OperatorStory, NoLoudspeakerAndMissingClipsAreTold)
{
    {
        Site s;
        s.Start("no-such-driver");
        ASSERT_TRUE(s.WaitErr("info: [main]")) << s.child->Stderr();
        ASSERT_EQ(s.Send({"4003", "voice_code=ding"}), 0);
        const Json::Value a = s.Announcement("ding");
        EXPECT_EQ(a["outcome"].asString(), "no loudspeaker") << a;
        EXPECT_NE(a["detail"].asString().find("no-such-driver"), std::string::npos) << a;
        EXPECT_TRUE(vztest::LogHas(s.home / "qmVoiceSrv.log", "codes=ding"));
        EXPECT_TRUE(vztest::LogHas(s.home / "qmVoiceSrv.log", "outcome=no loudspeaker ("));
        EXPECT_EQ(s.child->Stderr().find("clip missing"), std::string::npos) << s.child->Stderr();
    }
    Site s;
    s.Start();
    ASSERT_TRUE(s.WaitErr("info: [main]")) << s.child->Stderr();
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(s.Send({"4001", "role=7"}), 0);  // tobar7: no clip
    ASSERT_EQ(s.Send({"4003", "voice_code=ding"}), 0);
    EXPECT_EQ(s.Announcement("ding")["outcome"].asString(), "played");
    const Json::Value a = s.Announcement("tobar7");
    EXPECT_EQ(a["outcome"].asString(), "clip missing");
    EXPECT_EQ(a["detail"].asString(), s.home / "voice/tobar7.wav");
    EXPECT_TRUE(vztest::LogHas(s.home / "qmVoiceSrv.log", "outcome=clip missing (" + (s.home / "voice/tobar7.wav") + ")"));
    const auto told = LinesWith(s.child->Stderr(), "clip missing: " + (s.home / "voice/tobar7.wav"));
    ASSERT_EQ(told.size(), 1u) << s.child->Stderr();
    EXPECT_NE(told[0].find("(file: " + (s.home / "voice/tobar7.wav") + "; hint: put the clip there"), std::string::npos)
        << told[0];
}

// Without a sound card, ALSA's own complaints about it ("ALSA lib confmisc.c:855:(parse_card)
// cannot find card '0'", eight for every open) go to the debug channel, not into the journal:
// standard error has the terminal's one line that no audio output opens, however many
// announcements meet it. With tracing on, ALSA's lines are there.
TEST(OperatorStory, NoSoundCardIsToldOnceWithoutAlsasOwnLines)
{
    for (const bool traced : {false, true}) {
        SCOPED_TRACE(traced ? "traced" : "not traced");
        Site s;
        std::vector<std::string> argv = {BuildPath(kProgram)};
        for (const auto& a : s.Args())
            argv.push_back(a);
        std::vector<std::string> env = s.Env("alsa");
        for (std::string& e : env)
            if (e.rfind("VUDAZUR_TRACE=", 0) == 0)
                e = traced ? "VUDAZUR_TRACE=1" : "VUDAZUR_TRACE=";
        s.child = std::make_unique<Child>(argv, env);
        ASSERT_TRUE(s.WaitErr("info: [main]")) << s.child->Stderr();
        for (int i = 0; i < 2; ++i)
            ASSERT_EQ(s.Send({"4003", "voice_code=ding"}), 0);
        Json::Value status;
        ASSERT_TRUE(vztest::WaitFor(
            [&] {
                status = s.Status();
                int unheard = 0;
                for (const auto& a : status["announcements"])
                    unheard += a["outcome"].asString() == "no loudspeaker";
                return unheard == 2;
            },
            20s))
            << status;
        s.child->Signal(SIGTERM);
        ASSERT_EQ(s.child->Wait(15s), 0);
        const std::string err = s.child->Stderr();
        EXPECT_EQ(LinesWith(err, "error: [AudioEngine::OpenDevice] no audio output: ").size(), 1u) << err;
        EXPECT_EQ(LinesWith(err, "ALSA lib ").empty(), !traced) << err;
    }
}

// A catalogue and settings from a Windows installation in its code page (GBK), the clips'
// names on the disk in UTF-8: the code a peer sends in UTF-8 plays, and the loudspeaker's name
// reads as it was written.
TEST(OperatorStory, AWindowsCatalogueInGbkPlays)
{
    Site s;
    const std::string name = "请到吧台";
    vztest::WriteFile(s.home / ("voice/" + name + ".wav"), vztest::MakeWav(9000, 100));
    vztest::WriteFile(s.home / "sound_files.json", "{\"sound_files\":[{\"id\":\"" + ConvertCharset(name, "UTF-8", "GBK") +
                                                       "\",\"path\":\"" +
                                                       ConvertCharset(name + ".wav", "UTF-8", "GBK") + "\"}]}");
    vztest::WriteFile(s.home / "Vudazuruzorav.ini",
                      "[param]\r\nbgip=127.0.0.1\r\nscname=" + ConvertCharset("大厅音箱", "UTF-8", "GBK") + "\r\n");
    s.Start();
    ASSERT_TRUE(s.WaitErr("info: [main]")) << s.child->Stderr();
    ASSERT_EQ(s.Send({"4003", "voice_code=" + name}), 0);
    const Json::Value a = s.Announcement(name);
    EXPECT_EQ(a["outcome"].asString(), "played") << a;
    // Not present here: it stays the choice, and the default device plays for it.
    const Json::Value speaker = s.Status()["loudspeaker"];
    EXPECT_EQ(speaker["chosen"].asString(), "大厅音箱") << speaker;
    EXPECT_FALSE(speaker["chosenPresent"].asBool()) << speaker;
    EXPECT_NE(s.child->Stderr().find("the saved loudspeaker \"大厅音箱\" is not present"), std::string::npos)
        << s.child->Stderr();
}
