// The service program under systemd's journal: standard error is the journal's stream
// (JOURNAL_STREAM names it) and the journal's socket is at /run/systemd/journal/socket. The
// program runs in a mount namespace of its own where that folder is the test's, with the
// test's socket bound in it; nothing of the host's /run is touched. Every operator's record
// arrives there once, as a structured record, and none on standard error; once the socket has
// gone, the records come on standard error with their priority (the announcements' lines stay
// in the file log).

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "JournalReceiver.h"
#include "TerminalTools.h"
#include "TestSupport.h"

using namespace std::chrono_literals;
using vztest::BuildPath;
using vztest::Child;
using vztest::JournalEntry;
using vztest::JournalReceiver;
using vztest::LinesWith;
using vztest::TempDir;

namespace {

const char kProgram[] = "vudazuruzoravd";


std::function<bool(const JournalEntry&)> MessageHas(const std::string& part)
{
    return [part](const JournalEntry& e) { return e.Get("MESSAGE").find(part) != std::string::npos; };
}

std::string Fields(const JournalEntry& e)
{
    std::string out;
    for (const auto& f : e.fields)
        out += f.first + "=" + f.second + "\n";
    return out;
}

}  // namespace

// The start, a port taken at the start and its recovery, the backend unreachable, two
// announcements (one played, one without its clip) and the clip's warning: each arrives once
// at the journal's socket with its priority, the program's name and its own fields, and
// standard error stays empty. The journal gone, the stop comes on standard error.
TEST(JournalRecords, TheOperatorsRecordsGoToTheJournalsSocket)
{
    TempDir home, runtime, journalDir;
    std::vector<std::string> argv = vztest::UnderJournal(journalDir.path());
    if (argv.empty())
        GTEST_SKIP() << "needs root and unshare (a mount namespace)";
    ::mkdir((home / "voice").c_str(), 0755);
    vztest::WriteFile(home / "voice/ding.wav", vztest::MakeWav(3000, 100));
    vztest::WriteFile(home / "message.key", vztest::kTestKeyFile);
    ::chmod((home / "message.key").c_str(), 0600);
    vztest::WriteFile(home / "Vudazuruzorav.ini", "[param]\r\nbgip=127.0.0.1\r\n");
    vztest::WriteFile(home / "sound_files.json", R"({"sound_files":[{"id":"ding","path":"ding.wav"}]})");
    const uint16_t tcpPort = vztest::FreePort(), httpPort = vztest::FreePort(), backendPort = vztest::FreePort();
    int held = vztest::ListenOn(httpPort);
    ASSERT_GE(held, 0);

    JournalReceiver journal(journalDir / "socket");
    ASSERT_TRUE(journal.Bound());
    for (const std::string& a :
         {BuildPath(kProgram), std::string("--home"), home.path(), std::string("--lock-dir"), runtime.path(),
          std::string("--tcp-port"), std::to_string(tcpPort), std::string("--http-port"), std::to_string(httpPort),
          std::string("--backend-port"), std::to_string(backendPort)})
        argv.push_back(a);
    Child child(argv, {"XDG_RUNTIME_DIR=" + runtime.path(), "SDL_AUDIODRIVER=disk",
                       "SDL_DISKAUDIOFILE=" + (home / "out.raw"), "VUDAZUR_TRACE="});

    const std::string p = std::string(kProgram) + ": ";
    ASSERT_EQ(journal.WaitFor(MessageHas("started: folder"), 1, 20s).size(), 1u) << child.Stderr();
    // The start's line comes before the servers listen.
    ASSERT_TRUE(vztest::WaitFor(
        [&] { return vztest::Accepts(tcpPort); },
        20s));
    ASSERT_EQ(vztest::RunSend(home.path(), tcpPort, {"4003", "voice_code=ding"}).code, 0);
    ASSERT_EQ(vztest::RunSend(home.path(), tcpPort, {"4001", "role=7"}).code, 0);  // tobar7: no clip
    ::close(held);  // the HTTP port comes free: the next try listens
    held = -1;

    struct Expected {
        std::string message;  // the whole MESSAGE, or its beginning when `prefix`
        bool prefix;
        const char* priority;
        std::map<std::string, std::string> fields;  // "*" for a value that is only there
    };
    const std::string http = std::to_string(httpPort);
    const std::string backend = "127.0.0.1:" + std::to_string(backendPort);
    const std::string clip = home / "voice/tobar7.wav";
    const Expected cases[] = {
        {p + "info: [main] " + kProgram + " " VZ_VERSION " started: folder " + home.path() + ", TCP port " +
             std::to_string(tcpPort) + ", HTTP port " + http + ", backend " + backend,
         false, "6", {}},
        {p + "error: [HttpServer::_ServerThread] start fail:98 ", true, "3",
         {{"VZ_EVENT", "port"}, {"VZ_PORT", http}, {"VZ_STATE", "not-bound"}}},
        {p + "info: [HttpServer::_ServerThread] listening on port " + http + " after ", true, "6",
         {{"VZ_EVENT", "port"}, {"VZ_PORT", http}, {"VZ_STATE", "listening"}}},
        {p + "error: [VoiceConfig::_StartMsgThread] pullconfig fail:id=1 ip=127.0.0.1 ", true, "3",
         {{"VZ_EVENT", "backend"}, {"VZ_BACKEND", backend}, {"VZ_STATE", "down"}}},
        {p + "info: [VoicePlayer] announcement origin=tcp 127.0.0.1:", true, "6",
         {{"VZ_EVENT", "announcement"},
          {"VZ_ORIGIN_KIND", "tcp"},
          {"VZ_ORIGIN", "*"},
          {"VZ_CODES", "ding"},
          {"VZ_OUTCOME", "played"},
          {"VZ_DURATION_MS", "*"}}},
        {p + "warning: [VoicePlayer] announcement origin=tcp 127.0.0.1:", true, "4",
         {{"VZ_EVENT", "announcement"},
          {"VZ_ORIGIN_KIND", "tcp"},
          {"VZ_ORIGIN", "*"},
          {"VZ_CODES", "*"},
          {"VZ_OUTCOME", "clip missing"},
          {"VZ_DURATION_MS", "0"}}},
        {p + "warning: [VoicePlayer] warning: clip missing: " + clip + " (file: " + clip + "; hint: put the clip there",
         true, "4", {}},
    };
    for (const Expected& c : cases) {
        const auto match = [&c](const JournalEntry& e) {
            const std::string m = e.Get("MESSAGE");
            return c.prefix ? m.rfind(c.message, 0) == 0 : m == c.message;
        };
        const auto found = journal.WaitFor(match, 1, 45s);
        ASSERT_EQ(found.size(), 1u) << c.message << "\nstandard error:\n" << child.Stderr();
        const JournalEntry& e = found[0];
        EXPECT_EQ(e.Count("MESSAGE"), 1u) << Fields(e);
        EXPECT_EQ(e.Get("PRIORITY"), c.priority) << Fields(e);
        EXPECT_EQ(e.Count("PRIORITY"), 1u) << Fields(e);
        EXPECT_EQ(e.Get("SYSLOG_IDENTIFIER"), kProgram) << Fields(e);
        size_t own = 0;
        for (const auto& f : e.fields)
            own += f.first.rfind("VZ_", 0) == 0;
        EXPECT_EQ(own, c.fields.size()) << "the record's own fields only\n" << Fields(e);
        for (const auto& f : c.fields) {
            EXPECT_EQ(e.Count(f.first), 1u) << f.first << "\n" << Fields(e);
            if (f.second != "*") {
                EXPECT_EQ(e.Get(f.first), f.second) << Fields(e);
            }
        }
    }
    // The fields that only had to be there.
    const auto played = journal.WaitFor(vztest::FieldIs("VZ_OUTCOME", "played"), 1, 1s);
    ASSERT_EQ(played.size(), 1u);
    EXPECT_EQ(played[0].Get("VZ_ORIGIN").rfind("tcp 127.0.0.1:", 0), 0u) << Fields(played[0]);
    EXPECT_GT(std::stoll(played[0].Get("VZ_DURATION_MS")), 0) << Fields(played[0]);
    const auto missing = journal.WaitFor(vztest::FieldIs("VZ_OUTCOME", "clip missing"), 1, 1s);
    ASSERT_EQ(missing.size(), 1u);
    EXPECT_EQ(missing[0].Get("VZ_CODES").rfind("tobar7", 0), 0u) << Fields(missing[0]);

    // Nothing of the program's own on standard error; no record that does not parse.
    EXPECT_TRUE(LinesWith(child.Stderr(), p).empty()) << child.Stderr();
    for (const auto& e : journal.Entries())
        EXPECT_EQ(e.Count(vztest::kMalformed), 0u) << e.Get(vztest::kMalformed);

    // The journal goes away: the stop is written to standard error with its priority; an
    // announcement's line stays in the file log.
    journal.Close();
    ASSERT_EQ(vztest::RunSend(home.path(), tcpPort, {"4003", "voice_code=ding"}).code, 0);
    EXPECT_TRUE(vztest::WaitFor(
        [&] {
            size_t n = 0;
            for (const auto& l : vztest::ReadLogLines(home / "qmVoiceSrv.log"))
                n += l.find("[VoicePlayer] announcement origin=") != std::string::npos;
            return n >= 3;
        },
        20s));
    child.Signal(SIGTERM);
    EXPECT_EQ(child.Wait(15s), 0);
    EXPECT_EQ(LinesWith(child.Stderr(), "<6>" + p + "info: [main] " + kProgram + " stopped").size(), 1u)
        << child.Stderr();
    EXPECT_TRUE(LinesWith(child.Stderr(), "announcement origin=").empty()) << child.Stderr();
    // Each record once: the start, the port's two, the backend's failure.
    for (const char* once : {"started: folder", "start fail:", "listening on port", "pullconfig fail:", "clip missing:"})
        EXPECT_EQ(journal.WaitFor(MessageHas(once), SIZE_MAX, 0ms).size(), 1u) << once;
}
