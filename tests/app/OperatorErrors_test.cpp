// Errors where the operator looks: every error and warning record also on standard error, in
// clear, one line each, with the file concerned and what to do; the scrambled file log keeps
// its records as they were. The commissioning errors of a program folder, end to end.

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <spdlog/spdlog.h>

#include "BackendTestSupport.h"
#include "TestSupport.h"
#include "backend/BeastHttpClient.h"
#include "shell/log/Log.h"

using namespace std::chrono_literals;
using vztest::BuildPath;
using vztest::Child;
using vztest::LogHas;
using vztest::TempDir;

namespace {

const char kProgram[] = "vudazuruzoravd";
const char* const kKeyFile = vztest::kTestKeyFile;

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t nl = text.find('\n', pos);
        out.push_back(text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos));
        if (nl == std::string::npos)
            break;
        pos = nl + 1;
    }
    return out;
}

// The lines of `text` that hold `part`.
std::vector<std::string> With(const std::string& text, const std::string& part)
{
    std::vector<std::string> out;
    for (const auto& l : Lines(text))
        if (l.find(part) != std::string::npos)
            out.push_back(l);
    return out;
}

// A program folder in working order (key 0600, catalogue, voice/ with a clip, a backend
// address), which each case then breaks, and the service program run on it. The backend
// answers every pull with `reply` (by default one that holds no configuration); without a
// reply nothing listens at the backend's port.
struct Folder {
    TempDir home;
    TempDir runtime;
    std::unique_ptr<bktest::TestHttpServer> backend;
    uint16_t httpPort = vztest::FreePort();
    uint16_t backendPort = 0;
    std::unique_ptr<Child> child;

    explicit Folder(std::optional<std::string> reply = std::string("{\"code\":0}"))
    {
        if (reply)
            backend = std::make_unique<bktest::TestHttpServer>([reply](const bktest::SeenRequest&, int) {
                bktest::Answer a;
                a.raw = bktest::HttpReply(200, "OK", *reply);
                return a;
            });
        backendPort = backend ? backend->port() : vztest::FreePort();
        ::chmod(runtime.path().c_str(), 0700);
        vztest::WriteFile(home / "Vudazuruzorav.ini", "[param]\r\nbgip=127.0.0.1\r\n");
        vztest::WriteFile(home / "message.key", kKeyFile);
        ::chmod((home / "message.key").c_str(), 0600);
        vztest::WriteFile(home / "sound_files.json", R"({"sound_files":[{"id":"ding","path":"ding.wav"}]})");
        ::mkdir((home / "voice").c_str(), 0755);
        vztest::WriteFile(home / "voice/ding.wav", vztest::MakeWav(1000, 50));
    }
    ~Folder()
    {
        if (child) {
            child->Signal(SIGTERM);
            child->Wait(15s);
        }
    }
    std::string Log() const { return home / "qmVoiceSrv.log"; }

    // Starts the service program and waits until its servers are up (start-up's checks are
    // behind it then).
    void Start()
    {
        child = std::make_unique<Child>(
            std::vector<std::string>{BuildPath(kProgram), "--home", home.path(), "--lock-dir", runtime.path(),
                                     "--tcp-port", std::to_string(vztest::FreePort()), "--http-port",
                                     std::to_string(httpPort), "--backend-port", std::to_string(backendPort)},
            std::vector<std::string>{"XDG_RUNTIME_DIR=" + runtime.path(), "SDL_AUDIODRIVER=dummy", "VUDAZUR_TRACE="});
        ASSERT_TRUE(vztest::WaitFor([&] { return LogHas(Log(), "[HttpServer::_ServerThread] st!"); }, 30s))
            << child->Stderr();
    }
    // Stops it in order; its standard error.
    std::string Stop()
    {
        child->Signal(SIGTERM);
        EXPECT_EQ(child->Wait(30s), 0);
        return child->Stderr();
    }
};

// Lines the operator channel writes (the program's name, then the severity).
std::vector<std::string> OperatorLines(const std::string& err)
{
    std::vector<std::string> out;
    for (const auto& l : Lines(err))
        if (l.rfind(std::string(kProgram) + ": error: ", 0) == 0 || l.rfind(std::string(kProgram) + ": warning: ", 0) == 0)
            out.push_back(l);
    return out;
}

}  // namespace

// Each broken folder: its error or warning on standard error, naming the file and what to
// do; the file log's record (where there is one) holds the text alone, as before. A folder in
// working order gives no such line at all.
TEST(OperatorErrors, CommissioningErrorsNameTheFileAndWhatToDo)
{
    struct Case {
        const char* what;
        std::function<void(Folder&)> breakIt;
        // Pieces of one stderr line each ("H/" stands for the program folder).
        std::vector<std::string> pieces;
        // The record's text in the file log, "" when the file log has no record of it.
        std::string logged;
    };
    const std::vector<Case> cases = {
        {"folder in working order", [](Folder&) {}, {}, ""},
        {"key missing", [](Folder& f) { ::unlink((f.home / "message.key").c_str()); },
         {"vudazuruzoravd: error: [LoadInstallationKey] no message key: H/message.key cannot open: No such file",
          " (file: H/message.key; hint: create it with two lines 'key=<32 hexadecimal digits>'",
          "then chmod 600 H/message.key; a running terminal reads it again on a reload (systemctl reload "
          "vudazuruzorav, or SIGHUP))"},
         "[LoadInstallationKey] no message key: H/message.key cannot open: No such file or directory (enciphered "
         "exchanges will fail)"},
        {"key malformed", [](Folder& f) { vztest::WriteFile(f.home / "message.key", "key=12\niv=34\n"); },
         {"vudazuruzoravd: error: [LoadInstallationKey] no message key: H/message.key line 1:",
          " (file: H/message.key; hint: write into it two lines",
          "then chmod 600 H/message.key; a running terminal reads it again on a reload"},
         "[LoadInstallationKey] no message key: H/message.key line 1: 'key' must be 32 hexadecimal digits or 16 "
         "characters (enciphered exchanges will fail)"},
        {"key readable by others", [](Folder& f) { ::chmod((f.home / "message.key").c_str(), 0644); },
         {"vudazuruzoravd: warning: [LoadInstallationKey] warning: H/message.key is readable by group or others "
          "(file: H/message.key; hint: chmod 600 H/message.key)"},
         "[LoadInstallationKey] warning: H/message.key is readable by group or others"},
        {"catalogue not JSON", [](Folder& f) { vztest::WriteFile(f.home / "sound_files.json", "{\"sound_files\": ["); },
         {"vudazuruzoravd: error: [SoundFileMgr::InitSoundFiles] parse fail (file: H/sound_files.json; hint: it is "
          "not JSON"},
         "[SoundFileMgr::InitSoundFiles] parse fail"},
        {"catalogue without its list", [](Folder& f) { vztest::WriteFile(f.home / "sound_files.json", "{\"files\":[]}"); },
         {"vudazuruzoravd: error: [SoundFileMgr::InitSoundFiles] not a catalogue: no \"sound_files\" array (file: "
          "H/sound_files.json; hint: "},
         ""},
        {"voice folder missing",
         [](Folder& f) {
             ::unlink((f.home / "voice/ding.wav").c_str());
             ::rmdir((f.home / "voice").c_str());
         },
         {"vudazuruzoravd: warning: [SoundFileMgr::InitSoundFiles] no voice folder: H/voice/ (file: H/voice/; hint: "
          "put the sound clips into H/voice/"},
         ""},
        {"saved loudspeaker absent",
         [](Folder& f) {
             vztest::WriteFile(f.home / "Vudazuruzorav.ini", "[param]\r\nbgip=127.0.0.1\r\nscname=USB Speaker\r\n");
         },
         {"vudazuruzoravd: warning: [ServerApp::SelectSavedSoundCard] warning: the saved loudspeaker \"USB Speaker\" "
          "is not present; using the default device (file: H/Vudazuruzorav.ini; hint: ",
          "present: \"System audio output device\")"},
         "[ServerApp::SelectSavedSoundCard] warning: the saved loudspeaker \"USB Speaker\" is not present; using the "
         "default device"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Folder f;
        c.breakIt(f);
        f.Start();
        const std::string err = f.Stop();
        const auto folder = [&f](std::string s) {
            for (size_t p = s.find("H/"); p != std::string::npos; p = s.find("H/", p + f.home.path().size()))
                s.replace(p, 2, f.home.path());
            return s;
        };
        if (c.pieces.empty()) {
            EXPECT_TRUE(OperatorLines(err).empty()) << err;
            continue;
        }
        // All pieces in one line, and that line once.
        const auto lines = With(err, folder(c.pieces[0]));
        EXPECT_EQ(lines.size(), 1u) << err;
        if (lines.size() != 1)
            continue;
        for (const auto& piece : c.pieces)
            EXPECT_NE(lines[0].find(folder(piece)), std::string::npos) << piece << "\n" << err;
        if (!c.logged.empty()) {
            // The record as it always was: its text alone, before the line's closing blank.
            EXPECT_TRUE(LogHas(f.Log(), "] " + folder(c.logged) + " ")) << folder(c.logged);
            EXPECT_FALSE(LogHas(f.Log(), "hint:"));
        }
    }
}

// A backend where nothing listens: the failed pull's line says what happened, on standard
// error and in the file log alike.
TEST(OperatorErrors, FailedPullSaysWhy)
{
    Folder f(std::nullopt);
    f.Start();
    const std::string text = "[VoiceConfig::_StartMsgThread] pullconfig fail:id=1 ip=127.0.0.1 err=code:7 "
                             "err:cannot connect to 127.0.0.1:" +
                             std::to_string(f.backendPort) + ": Connection refused";
    // Four attempts two seconds apart, then the line.
    ASSERT_TRUE(vztest::WaitFor([&] { return LogHas(f.Log(), text); }, 60s)) << f.child->Stderr();
    const std::string err = f.Stop();
    EXPECT_EQ(With(err, std::string(kProgram) + ": error: " + text).size(), 1u) << err;
}

// A backend that holds another key: its reply cannot be deciphered, and the operator reads
// that the key file may differ from the backend's.
TEST(OperatorErrors, BackendWithAnotherKeyIsNamed)
{
    MessageKey other = bktest::NistKey();
    other.key[0] ^= 0x01;
    Folder f("{\"code\":0,\"info\":\"" + bktest::Encipher(other, "{\"voice_global\":\"{}\"}") + "\"}");
    f.Start();
    const std::string text = "[ChargeHttpResponse::Parse] reply not deciphered: the message key (" + f.home.path() +
                             "message.key) may differ from the backend's";
    ASSERT_TRUE(vztest::WaitFor([&] { return LogHas(f.Log(), text); }, 30s)) << f.child->Stderr();
    const std::string err = f.Stop();
    EXPECT_EQ(With(err, std::string(kProgram) + ": error: " + text + " (file: " + f.home.path() +
                            "message.key; hint: put the backend's key and iv into " + f.home.path() +
                            "message.key; a running terminal reads it again on a reload (systemctl reload "
                            "vudazuruzorav, or SIGHUP))")
                  .size(),
              1u)
        << err;
}

// Messages from a peer that holds another key: each is logged as before, and one warning,
// not one per message, says that the sender's key may differ, naming the key file.
TEST(OperatorErrors, PeerWithAnotherKeyIsWarnedOnceAMinute)
{
    Folder f;
    f.Start();
    MessageKey other = bktest::NistKey();
    other.key[3] ^= 0x40;
    constexpr int kMessages = 5;
    for (int i = 0; i < kMessages; ++i) {
        const std::string inner = "{\"action\":4003,\"body\":{\"voice_code\":\"ding\"}}\n";
        const std::string body = "{\"info\":\"" + bktest::Encipher(other, inner) + "\"}\n";
        // A message not understood gets no reply: the server closes the connection.
        ZaZaza::BeastHttpClient client("127.0.0.1", f.httpPort, false);
        std::string reply;
        client.Post(body, reply, "/", nullptr, RetryPolicy{0, 0}, HttpTimeouts{5, 10, 10});
    }
    ASSERT_TRUE(vztest::WaitFor(
        [&] {
            size_t n = 0;
            for (const auto& l : vztest::ReadLogLines(f.Log()))
                n += l.find("[SocketMsgHandler::Parse] parse infojson fail:") != std::string::npos;
            return n == kMessages;
        },
        20s));
    const std::string err = f.Stop();

    const auto warnings = With(err, "could not be deciphered");
    ASSERT_EQ(warnings.size(), 1u) << err;
    EXPECT_EQ(warnings[0], std::string(kProgram) +
                               ": warning: [SocketMsgHandler::Parse] warning: a message could not be deciphered: the "
                               "sender's key may differ from message.key (0 more since the last warning) (file: " +
                               f.home.path() + "message.key; hint: give the sender the terminal's key and iv (or put "
                               "the sender's pair into " + f.home.path() + "message.key; a running terminal reads it again on a "
                               "reload (systemctl reload vudazuruzorav, or SIGHUP)))");
    EXPECT_TRUE(LogHas(f.Log(), "][error] [SocketMsgHandler::Parse] warning: a message could not be deciphered: "
                                "the sender's key may differ from message.key (0 more since the last warning) "));
    // Every record still reaches the operator, one line each: the deciphered noise has no
    // line break or other control byte left in it.
    const auto failures = With(err, ": error: [SocketMsgHandler::Parse] parse infojson fail:");
    EXPECT_EQ(failures.size(), static_cast<size_t>(kMessages)) << err;
    for (const auto& l : Lines(err))
        for (const unsigned char ch : l)
            EXPECT_FALSE(ch < 0x20) << l;
}

// --- the operator channel in the process ------------------------------------------------------

TEST(OperatorLine, SeverityControlBytesLengthAndNote)
{
    using spdlog::level::err;
    struct Case {
        const char* what;
        spdlog::level::level_enum level;
        std::string text, file, hint, line;
    };
    const std::string longText(kOperatorTextMax + 10, 'a');
    const std::vector<Case> cases = {
        {"an error", err, "[A::B] broke:7", "", "", "p: error: [A::B] broke:7"},
        {"a warning logged at error level", err, "[A::B] warning: odd", "", "", "p: warning: [A::B] warning: odd"},
        {"the word elsewhere is no warning", err, "[A::B] no warning: here", "", "", "p: error: [A::B] no warning: here"},
        {"a warning level", spdlog::level::warn, "plain", "", "", "p: warning: plain"},
        {"control bytes escaped", err, std::string("a\nb\r\x01\x7f\tc", 8), "", "",
         "p: error: a\\x0Ab\\x0D\\x01\\x7F\\x09c"},
        {"bytes from 0x80 kept", err, "\xe4\xb8\xad", "", "", "p: error: \xe4\xb8\xad"},
        {"file and hint", err, "t", "/f/x.key", "chmod 600 /f/x.key", "p: error: t (file: /f/x.key; hint: chmod 600 /f/x.key)"},
        {"file only", err, "t", "/f", "", "p: error: t (file: /f)"},
        {"hint only", err, "t", "", "do it", "p: error: t (hint: do it)"},
        {"a long text cut", err, longText, "", "", "p: error: " + longText.substr(0, kOperatorTextMax) + " [10 bytes more]"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(OperatorLine("p", c.level, c.text, c.file, c.hint), c.line) << c.what;
}

// Through the main logger: warnings and errors are copied to standard error (with their
// note), information is not; the file gets the record's text alone; ReportToOperator writes
// to standard error only; under a test's log capture nothing reaches standard error.
TEST(OperatorLine, MainLoggerCopiesErrorsToStandardError)
{
    TempDir dir;
    const LoggerSlot saved = MainLoggerSlot();
    spdlog::drop("operator_test");
    InitLogger(MainLoggerSlot(), dir / "qmVoiceSrv.log", "operator_test");
    ASSERT_TRUE(MainLoggerSlot());
    testing::internal::CaptureStderr();
    LOG_INFO("T::F", "[T::F] all well {}", 1);
    LOG_ERROR("T::F", "[T::F] broke:{}", 2);
    LOG_ERROR_NOTE("T::F", "/etc/x.conf", "fix " + std::string("/etc/x.conf"), "[T::F] warning: odd {}", 3);
    LOG_ERROR("T::F", "[T::F] after the note");
    ReportToOperator(spdlog::level::warn, "[T::F] seen by the operator only", "/d/", "look");
    std::string err = testing::internal::GetCapturedStderr();
    MainLoggerSlot().reset();
    spdlog::drop("operator_test");

    const std::string p = std::string(program_invocation_short_name) + ": ";
    EXPECT_EQ(Lines(err), (std::vector<std::string>{
                              p + "error: [T::F] broke:2",
                              p + "warning: [T::F] warning: odd 3 (file: /etc/x.conf; hint: fix /etc/x.conf)",
                              p + "error: [T::F] after the note",
                              p + "warning: [T::F] seen by the operator only (file: /d/; hint: look)",
                          }));
    const auto log = vztest::ReadLogLines(dir / "qmVoiceSrv.log");
    ASSERT_EQ(log.size(), 4u);
    EXPECT_NE(log[1].find("][error] [T::F] broke:2 "), std::string::npos) << log[1];
    EXPECT_EQ(log[2].substr(log[2].find("][error] ")), "][error] [T::F] warning: odd 3 ");

    {
        vztest::LogCapture capture;
        testing::internal::CaptureStderr();
        LOG_ERROR_NOTE("T::F", "/f", "h", "[T::F] captured");
        ReportToOperator(spdlog::level::err, "[T::F] nobody", "", "");
        err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(capture.Lines(), std::vector<std::string>{"T::F|error|[T::F] captured"});
    }
    EXPECT_EQ(err, "");
    MainLoggerSlot() = saved;
}

// A standard error that has gone away (the reader of its pipe ended, a journal restarted)
// does not end the program: the error is still logged to the file, and the next line to a
// working standard error is written whole.
TEST(OperatorLine, GoneStandardErrorDoesNotEndTheProgram)
{
    TempDir dir;
    const LoggerSlot saved = MainLoggerSlot();
    spdlog::drop("operator_pipe_test");
    InitLogger(MainLoggerSlot(), dir / "qmVoiceSrv.log", "operator_pipe_test");
    ASSERT_TRUE(MainLoggerSlot());
    std::fflush(stderr);
    const int savedErr = ::dup(STDERR_FILENO);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);  // nobody reads
    ::dup2(fds[1], STDERR_FILENO);
    ::close(fds[1]);
    LOG_ERROR("T::F", "[T::F] to a closed pipe {}", 1);
    ReportToOperator(spdlog::level::err, "[T::F] again", "", "");
    ::dup2(savedErr, STDERR_FILENO);
    ::close(savedErr);
    testing::internal::CaptureStderr();
    LOG_ERROR("T::F", "[T::F] back");
    const std::string err = testing::internal::GetCapturedStderr();
    MainLoggerSlot().reset();
    spdlog::drop("operator_pipe_test");
    MainLoggerSlot() = saved;
    EXPECT_EQ(err, std::string(program_invocation_short_name) + ": error: [T::F] back\n");
    EXPECT_TRUE(LogHas(dir / "qmVoiceSrv.log", "][error] [T::F] to a closed pipe 1 "));
}

// A log file that cannot be made: the terminal runs without it, and says so where the
// operator looks.
TEST(OperatorLine, UnwritableLogFileIsReported)
{
    LoggerSlot slot;
    testing::internal::CaptureStderr();
    InitLogger(slot, "/proc/no/such/folder/qmVoiceSrv.log", "operator_unwritable_test");
    const std::string err = testing::internal::GetCapturedStderr();
    spdlog::drop("operator_unwritable_test");
    ASSERT_EQ(Lines(err).size(), 1u) << err;
    EXPECT_EQ(err.rfind(std::string(program_invocation_short_name) + ": error: ", 0), 0u) << err;
    EXPECT_NE(err.find("(file: /proc/no/such/folder/qmVoiceSrv.log; hint: "), std::string::npos) << err;
}

// One report a period: the first event passes, the others within the period are held and
// counted, and the next one to pass says how many.
TEST(ReportGate, OnePerPeriodWithTheNumberHeldBack)
{
    using std::chrono::seconds;
    ReportGate gate;
    const auto t0 = std::chrono::steady_clock::time_point() + std::chrono::hours(1);
    struct Step {
        int at;  // seconds after t0
        bool passes;
        uint64_t held;  // told when it passes
    };
    const Step steps[] = {{0, true, 0},   {1, false, 0},  {59, false, 0}, {60, true, 2},
                          {61, false, 0}, {200, true, 1}, {260, true, 0}};
    for (const Step& s : steps) {
        uint64_t held = 99;
        EXPECT_EQ(PassReportGate(gate, t0 + seconds(s.at), std::chrono::minutes(1), held), s.passes) << s.at;
        if (s.passes) {
            EXPECT_EQ(held, s.held) << s.at;
        }
    }
}
