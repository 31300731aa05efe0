// The status query: the running service program answers "status" on its control socket from
// its live state, and vudazur-status prints the answer. The backend, the peers and the
// loudspeaker are real: the backend simulator, vudazur-send over TCP, SDL's disk driver.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <ctime>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include <json/value.h>
#include <json/writer.h>

#include "TerminalTools.h"
#include "TestSupport.h"
#include "shell/instance/ControlSocket.h"
#include "shell/text/JsonUtil.h"

using namespace std::chrono_literals;
using vztest::BuildPath;
using vztest::Child;
using vztest::TempDir;

namespace {

const char* const kKeyFile = vztest::kTestKeyFile;
const char* const kKeyHex = vztest::kTestKeyHex;
const char* const kIvHex = vztest::kTestIvHex;
const char kSocketName[] = "{05FB1683-A55A-41BE-BCCE-F78941B52998}.sock";

std::string Lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// vudazur-status with `args`: its exit code, standard output and standard error.
struct ToolRun {
    int code = -1;
    std::string out;
    std::string err;
};

ToolRun RunTool(const std::vector<std::string>& args, const std::vector<std::string>& prefix = {})
{
    std::vector<std::string> argv = prefix;
    argv.push_back(BuildPath("vudazur-status"));
    argv.insert(argv.end(), args.begin(), args.end());
    Child c(argv);
    ToolRun r;
    r.code = c.Wait(20s);
    r.out = c.Stdout();
    r.err = c.Stderr();
    return r;
}

// A service program with a program folder like the demo's (settings with the backend
// address, the key, clips for a seat call), its own lock folder and free loopback ports.
struct Terminal {
    TempDir home;
    TempDir lock;
    uint16_t tcpPort = vztest::FreePort();
    uint16_t httpPort = vztest::FreePort();
    uint16_t backendPort = vztest::FreePort();
    // SDL's driver: "disk" keeps the device open; "dummy" closes it after 5 s idle.
    std::string audioDriver = "disk";
    std::unique_ptr<Child> child;

    Terminal()
    {
        ::mkdir((home / "voice").c_str(), 0755);
        int16_t level = 2000;
        for (const char* code : {"pleaseto1", "0", "1", "2", "MachineNum"}) {
            vztest::WriteFile(home / ("voice/" + std::string(code) + ".wav"), vztest::MakeWav(level, 80));
            level = static_cast<int16_t>(level + 2000);
        }
        vztest::WriteFile(home / "message.key", kKeyFile);
        ::chmod((home / "message.key").c_str(), 0600);
        vztest::WriteFile(home / "Vudazuruzorav.ini", "[param]\r\nbgip=127.0.0.1\r\n");
    }
    ~Terminal()
    {
        if (child) {
            child->Signal(SIGTERM);
            child->Wait(15s);
        }
    }

    // `extra`: more options for the program.
    void Start(const std::vector<std::string>& extra = {})
    {
        std::vector<std::string> argv{BuildPath("vudazuruzoravd"), "--home", home.path(), "--lock-dir", lock.path(),
                                      "--tcp-port", std::to_string(tcpPort), "--http-port", std::to_string(httpPort),
                                      "--backend-port", std::to_string(backendPort)};
        argv.insert(argv.end(), extra.begin(), extra.end());
        child = std::make_unique<Child>(
            argv,
            std::vector<std::string>{"XDG_RUNTIME_DIR=" + lock.path(), "SDL_AUDIODRIVER=" + audioDriver,
                                     "SDL_DISKAUDIOFILE=" + (home / "out.raw"), "VUDAZUR_TRACE="});
        ASSERT_TRUE(vztest::WaitFor([&] { return vztest::LogHas(home / "qmVoiceSrv.log", "[HttpServer::_ServerThread] st!"); },
                                    20s))
            << child->Stderr();
    }

    ToolRun Tool(std::vector<std::string> args = {}) const
    {
        args.insert(args.begin(), {"--lock-dir", lock.path()});
        return RunTool(args);
    }

    // The status as vudazur-status --json prints it; null when the tool did not give one.
    Json::Value Status(std::string* raw = nullptr) const
    {
        const vztest::StatusRun r = vztest::QueryStatus(lock.path());
        EXPECT_EQ(r.code, 0) << r.err;
        if (raw)
            *raw = r.out;
        return r.json;
    }

    // Waits until the status satisfies `cond`; the last status seen.
    Json::Value WaitStatus(const std::function<bool(const Json::Value&)>& cond, std::chrono::seconds timeout) const
    {
        return vztest::WaitStatus(lock.path(), cond, timeout);
    }

    int Send(const std::vector<std::string>& args, bool http = false) const
    {
        const vztest::SendRun r = vztest::RunSend(home.path(), http ? httpPort : tcpPort, args, http);
        EXPECT_EQ(r.code, 0) << r.err;
        return r.code;
    }
};

// The line of the text status that opens with `name` (after its indent); "" when none.
std::string FactLine(const std::string& text, const std::string& name)
{
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line))
        if (line.compare(0, 2 + name.size() + 1, "  " + name + " ") == 0)
            return line;
    return std::string();
}

// The first ended announcement whose origin matches `origin`; null when none.
Json::Value Announcement(const Json::Value& status, const std::regex& origin)
{
    for (const auto& a : status["announcements"])
        if (std::regex_match(a["origin"].asString(), origin))
            return a;
    return Json::Value(Json::nullValue);
}

// One request line to the socket at `path`, read back the way a peer without limits does.
std::string AskRaw(const std::string& path, const std::string& request)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
    std::string reply;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 && vztest::SendAll(fd, request + "\n")) {
        char buf[4096];
        ssize_t n;
        while ((n = ::recv(fd, buf, sizeof(buf), 0)) > 0)
            reply.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return reply;
}

}  // namespace

// The last pull with its error text while the backend is down, then its success and time
// once the backend simulator runs; a seat call over TCP with its origin and outcome; the
// timetable the pull brought, with next times; and never the key.
TEST(StatusQuery, ShowsThePullTheCallsAndTheTimetableButNeverTheKey)
{
    Terminal t;
    ASSERT_NO_FATAL_FAILURE(t.Start());
    const time_t started = std::time(nullptr);

    // Nothing listens on the backend port: the pull fails, and says why.
    Json::Value s = t.WaitStatus([](const Json::Value& v) { return v["backend"]["lastPull"].isObject(); }, 60s);
    const Json::Value& failed = s["backend"]["lastPull"];
    ASSERT_TRUE(failed.isObject()) << s;
    EXPECT_EQ(s["backend"]["address"].asString(), "127.0.0.1");
    EXPECT_EQ(s["backend"]["port"].asInt(), t.backendPort);
    EXPECT_TRUE(s["backend"]["keyLoaded"].asBool());
    EXPECT_EQ(failed["address"].asString(), "127.0.0.1");
    EXPECT_FALSE(failed["ok"].asBool());
    EXPECT_NE(failed["code"].asInt64(), 0);
    EXPECT_FALSE(failed["error"].asString().empty());
    EXPECT_NE(failed["error"].asString(), "ok");
    EXPECT_TRUE(failed["lastSuccess"].isNull());
    EXPECT_EQ(s["version"].asString(), "2.0.0.2");
    EXPECT_EQ(s["pid"].asInt64(), t.child->pid());
    EXPECT_GE(s["uptimeS"].asInt64(), 0);
    EXPECT_TRUE(s["timetable"].empty());
    EXPECT_TRUE(s["quietPeriod"].isNull());
    const ToolRun failedText = t.Tool();
    EXPECT_EQ(failedText.code, 0) << failedText.err;
    EXPECT_TRUE(Has(failedText.out, "failed (code " + std::to_string(failed["code"].asInt64()) + ")"))
        << failedText.out;
    EXPECT_TRUE(Has(failedText.out, failed["error"].asString())) << failedText.out;

    // The backend comes up with the demo's sections; a peer reports a change.
    const time_t backendUp = std::time(nullptr);
    std::string inTurnBegin;
    vztest::BackendSimulator backend(t.backendPort, vztest::DemoSectionsAwayFromNow(&inTurnBegin));
    ASSERT_TRUE(backend.listening()) << backend.child().Stderr();
    t.Send({"3101", "key=voice_daily"});
    s = t.WaitStatus([](const Json::Value& v) { return v["backend"]["lastPull"]["ok"].asBool(); }, 60s);
    const Json::Value& pulled = s["backend"]["lastPull"];
    ASSERT_TRUE(pulled["ok"].asBool()) << s;
    EXPECT_EQ(pulled["code"].asInt64(), 0);
    EXPECT_EQ(pulled["error"].asString(), "ok");
    EXPECT_GE(pulled["time"].asInt64(), backendUp);
    EXPECT_LE(pulled["time"].asInt64(), std::time(nullptr));
    EXPECT_EQ(pulled["lastSuccess"].asInt64(), pulled["time"].asInt64());
    EXPECT_GE(pulled["time"].asInt64(), started);

    // What the pull brought: the quiet period and the timetable, each entry with its next
    // time within a day.
    EXPECT_TRUE(s["quietPeriod"]["on"].asBool()) << s["quietPeriod"];
    EXPECT_EQ(s["quietPeriod"]["begin"].asString(), "22:00");
    EXPECT_EQ(s["quietPeriod"]["end"].asString(), "06:30");
    EXPECT_EQ(s["quietPeriod"]["volume"].asInt(), 30);
    EXPECT_TRUE(s["quietPeriod"]["now"].isBool());
    EXPECT_TRUE(s["volume"].isInt());
    ASSERT_EQ(s["timetable"].size(), 4u) << s["timetable"];
    for (const auto& e : s["timetable"]) {
        EXPECT_TRUE(e["next"].isIntegral()) << e;
        EXPECT_GT(e["next"].asInt64(), s["now"].asInt64() - 60) << e;
        EXPECT_LE(e["next"].asInt64(), s["now"].asInt64() + 24 * 3600) << e;
    }
    EXPECT_EQ(s["timetable"][0]["kind"].asString(), "timed");
    EXPECT_EQ(s["timetable"][0]["code"].asString(), "attention1");
    EXPECT_EQ(s["timetable"][0]["times"].size(), 3u);
    EXPECT_EQ(s["timetable"][2]["kind"].asString(), "in-turn");
    EXPECT_EQ(s["timetable"][2]["begin"].asString(), inTurnBegin);
    EXPECT_EQ(s["timetable"][2]["interval"].asInt(), 30);

    // A seat call over TCP, played through the disk driver.
    t.Send({"4002", "role=1", "seat=1012"});
    const std::regex tcpCall(R"(tcp 127\.0\.0\.1:[0-9]+ action 4002)");
    s = t.WaitStatus([&](const Json::Value& v) { return Announcement(v, tcpCall).isObject(); }, 30s);
    const Json::Value call = Announcement(s, tcpCall);
    ASSERT_TRUE(call.isObject()) << s["announcements"];
    EXPECT_EQ(call["outcome"].asString(), "played");
    ASSERT_GE(call["codes"].size(), 3u) << call;
    EXPECT_EQ(call["codes"][0].asString(), "pleaseto1");
    EXPECT_EQ(call["codes"][call["codes"].size() - 1].asString(), "MachineNum");
    EXPECT_GE(call["start"].asInt64(), started);
    EXPECT_GT(call["durationMs"].asInt64(), 0);
    EXPECT_TRUE(s["loudspeaker"]["inUse"].isString());
    const ToolRun callText = t.Tool();
    EXPECT_TRUE(Has(callText.out, "played")) << callText.out;
    EXPECT_TRUE(Has(callText.out, "action 4002: pleaseto1 ")) << callText.out;

    // Neither the JSON nor the text carries the key, in any letter case.
    std::string raw;
    ASSERT_TRUE(t.Status(&raw).isObject());
    for (const std::string& text : {raw, t.Tool().out}) {
        EXPECT_FALSE(Has(Lower(text), kKeyHex)) << text;
        EXPECT_FALSE(Has(Lower(text), kIvHex)) << text;
    }
    // The JSON is one line, as received.
    EXPECT_EQ(std::count(raw.begin(), raw.end(), '\n'), 1) << raw;

    // The HTTP port does not answer it: GET stays "Method not allowed".
    const int fd = vztest::Connect(t.httpPort);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(vztest::SendAll(fd, "GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
    std::string head;
    char c;
    while (head.find("\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1)
        head.push_back(c);
    ::close(fd);
    EXPECT_EQ(head.substr(0, 12), "HTTP/1.1 405") << head;
}

// Without a terminal, with one that refuses the caller, and with bad options.
TEST(StatusQuery, NoTerminalDeniedAndUsage)
{
    {
        SCOPED_TRACE("no socket");
        TempDir lock;
        const ToolRun r = RunTool({"--lock-dir", lock.path()});
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.err, "no terminal is running (" + lock.path() + kSocketName + ")\n");
        EXPECT_EQ(r.out, "");
    }
    {
        SCOPED_TRACE("a socket left behind by a copy that was killed");
        TempDir lock;
        const std::string path = lock.path() + kSocketName;
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
        ::close(fd);
        const ToolRun r = RunTool({"--lock-dir", lock.path(), "--json"});
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.err, "no terminal is running (" + path + ")\n");
    }

    // A terminal of root asked by another user.
    if (::geteuid() == 0 && ::access("/usr/bin/setpriv", X_OK) == 0) {
        Terminal t;
        ::chmod(t.lock.path().c_str(), 0755);
        ASSERT_NO_FATAL_FAILURE(t.Start());
        const ToolRun r = RunTool({"--lock-dir", t.lock.path()},
                                  {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
        EXPECT_EQ(r.code, 1);
        EXPECT_TRUE(Has(r.err, "refused the request (denied)")) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(t.Tool({"--json"}).code, 0);
    } else {
        std::printf("skipped without root and setpriv: another user is denied\n");
    }

    struct Usage {
        std::vector<std::string> args;
        const char* message;
    };
    const std::vector<Usage> usage = {
        {{"--lock-dir"}, "vudazur-status: option --lock-dir needs a value"},
        {{"--lock-dir", "-x"}, "vudazur-status: option --lock-dir needs a value"},
        {{"--lock-dir", "--json"}, "vudazur-status: option --lock-dir needs a value"},
        {{"--verbose"}, "vudazur-status: unknown option: --verbose"},
        {{"status"}, "vudazur-status: unknown option: status"},
    };
    for (const Usage& u : usage) {
        const ToolRun r = RunTool(u.args);
        EXPECT_EQ(r.code, 2) << u.message;
        EXPECT_EQ(r.err.substr(0, r.err.find('\n')), u.message);
    }
    const ToolRun help = RunTool({"--help"});
    EXPECT_EQ(help.code, 0);
    for (const char* part : {"Usage: vudazur-status", "--json", "--lock-dir DIR", "\nFILES\n", "/run/lock/",
                             "\nENVIRONMENT\n", "TZ", "\nEXIT STATUS\n"})
        EXPECT_TRUE(Has(help.out, part)) << part << "\n" << help.out;
}

// A status reply is far longer than a request: the client side takes a reply line up to its
// own limit, and refuses a longer one rather than cut it.
TEST(StatusQuery, ControlSocketCarriesRepliesUpToItsReplyLimit)
{
    TempDir dir;
    const std::string path = ControlSocket::PathFor(dir.path(), "{id}");
    ControlSocket socket;
    const std::string longest(ControlSocket::kMaxReply, 'j');
    socket.Handle("long", [&](const std::string&) { return longest; });
    socket.Handle("longer", [&](const std::string&) { return longest + "x"; });
    std::string error;
    ASSERT_TRUE(socket.Start(path, error)) << error;

    std::string reply;
    ASSERT_TRUE(ControlSocket::Request(path, "long", reply, error)) << error;
    EXPECT_EQ(reply, longest);
    EXPECT_FALSE(ControlSocket::Request(path, "longer", reply, error));
    EXPECT_EQ(error, "reply too long");
    EXPECT_EQ(AskRaw(path, "longer").size(), ControlSocket::kMaxReply + 2) << "the server sends it whole";
    // A request stays one short line.
    EXPECT_EQ(AskRaw(path, std::string(ControlSocket::kMaxLine + 10, 'l')), "unknown request\n");
}

// A port taken at the start is named as not bound while the other server listens; a good
// pull shows no error; the device the calls played on stays named, and said to be closed,
// once it has closed while idle; every timetable entry's next time lies ahead.
TEST(StatusQuery, NamesAPortNotBoundAndTheDeviceClosedWhileIdle)
{
    Terminal t;
    t.audioDriver = "dummy";  // closes the idle device, as a sound card is closed
    const int held = vztest::ListenOn(t.tcpPort);
    ASSERT_GE(held, 0);
    vztest::BackendSimulator backend(t.backendPort, vztest::DemoSectionsAwayFromNow());
    ASSERT_TRUE(backend.listening()) << backend.child().Stderr();
    ASSERT_NO_FATAL_FAILURE(t.Start());

    Json::Value s = t.WaitStatus(
        [](const Json::Value& v) {
            return v["backend"]["lastPull"]["ok"].asBool() && v["ports"]["tcp"]["state"].asString() != "starting";
        },
        30s);
    ASSERT_TRUE(s["backend"]["lastPull"]["ok"].asBool()) << s;
    EXPECT_EQ(s["ports"]["tcp"]["port"].asUInt(), t.tcpPort) << s["ports"];
    EXPECT_FALSE(s["ports"]["tcp"]["listening"].asBool()) << s["ports"];
    EXPECT_EQ(s["ports"]["tcp"]["state"].asString(), "not bound") << s["ports"];
    EXPECT_EQ(s["ports"]["http"]["port"].asUInt(), t.httpPort) << s["ports"];
    EXPECT_TRUE(s["ports"]["http"]["listening"].asBool()) << s["ports"];
    EXPECT_EQ(s["ports"]["http"]["state"].asString(), "listening") << s["ports"];
    ASSERT_FALSE(s["timetable"].empty()) << s;
    for (const auto& e : s["timetable"])
        EXPECT_GE(e["next"].asInt64(), s["now"].asInt64()) << e;

    ToolRun text = t.Tool();
    EXPECT_EQ(text.code, 0) << text.err;
    EXPECT_TRUE(Has(FactLine(text.out, "TCP"), std::to_string(t.tcpPort) + " not bound")) << text.out;
    EXPECT_TRUE(Has(FactLine(text.out, "HTTP"), std::to_string(t.httpPort) + " listening")) << text.out;
    EXPECT_TRUE(Has(FactLine(text.out, "result"), "ok")) << text.out;
    EXPECT_EQ(FactLine(text.out, "error"), "") << "a good pull has no error\n" << text.out;

    // A call over HTTP (the TCP port is held); the device closes 5 s after it.
    ASSERT_EQ(t.Send({"4002", "role=1", "seat=1012"}, true), 0);
    s = t.WaitStatus(
        [](const Json::Value& v) {
            return !v["announcements"].empty() && !v["loudspeaker"]["open"].asBool() && v["playing"].isNull();
        },
        30s);
    ASSERT_EQ(s["announcements"].size(), 1u) << s;
    EXPECT_EQ(s["announcements"][0]["outcome"].asString(), "played") << s["announcements"];
    const Json::Value& speaker = s["loudspeaker"];
    EXPECT_EQ(speaker["inUse"].asString(), "") << "the default device: " << speaker;
    EXPECT_TRUE(speaker["opened"].asBool()) << speaker;
    EXPECT_FALSE(speaker["open"].asBool()) << speaker;
    EXPECT_FALSE(speaker["openFailed"].asBool()) << speaker;
    text = t.Tool();
    EXPECT_EQ(FactLine(text.out, "in use"),
              "  in use         the default device, closed while idle (the next announcement opens it again)")
        << text.out;

    // The next call opens it again.
    ASSERT_EQ(t.Send({"4002", "role=1", "seat=2"}, true), 0);
    s = t.WaitStatus([](const Json::Value& v) { return v["announcements"].size() == 2; }, 30s);
    EXPECT_EQ(s["announcements"][1]["outcome"].asString(), "played") << s["announcements"];
    EXPECT_TRUE(s["loudspeaker"]["open"].asBool()) << s["loudspeaker"];
    EXPECT_EQ(FactLine(t.Tool().out, "in use"), "  in use         the default device, open");
    ::close(held);
}

// The text names the status listener's port beside the others; a quiet-period volume out of
// 0..100 from the backend shows as it plays, with a note; a peer's right-to-left override is
// shown as the escape it is, never as a control that turns the line around.
TEST(StatusQuery, TextShowsTheStatusPortTheVolumeAsPlayedAndPeerControlsInert)
{
    Terminal t;
    const uint16_t statusPort = vztest::FreePort();
    // The quiet period hours away too (not in force while the test runs, whatever the hour),
    // at a volume out of range.
    std::string sections = vztest::DemoSectionsAwayFromNow();
    const std::string quiet = R"("beginTime":"22:00","endTime":"06:30","volume":30)";
    const size_t at = sections.find(quiet);
    ASSERT_NE(at, std::string::npos) << sections;
    const std::string begin = vztest::ClockIn(180), end = vztest::ClockIn(240);
    sections.replace(at, quiet.size(),
                     R"("beginTime":")" + begin + R"(","endTime":")" + end + R"(","volume":150)");
    vztest::BackendSimulator backend(t.backendPort, sections);
    ASSERT_TRUE(backend.listening()) << backend.child().Stderr();
    ASSERT_NO_FATAL_FAILURE(t.Start({"--status-listen", "127.0.0.1:" + std::to_string(statusPort)}));
    const std::string rlo = "\xE2\x80\xAE";  // U+202E RIGHT-TO-LEFT OVERRIDE
    ASSERT_EQ(t.Send({"4003", "voice_code=" + rlo + "evil.exe"}), 0);
    const Json::Value s = t.WaitStatus(
        [](const Json::Value& v) {
            return v["backend"]["lastPull"]["ok"].asBool() && !v["announcements"].empty() &&
                   v["ports"]["status"]["state"] == "listening";
        },
        30s);
    ASSERT_TRUE(s["backend"]["lastPull"]["ok"].asBool()) << s;
    EXPECT_EQ(s["quietPeriod"]["volume"].asInt(), 100) << s["quietPeriod"];
    EXPECT_EQ(s["quietPeriod"]["volumeAsked"].asInt(), 150) << s["quietPeriod"];
    EXPECT_FALSE(s.isMember("volumeAsked")) << "the volume now is within 0..100: " << s["volume"];
    ASSERT_EQ(s["announcements"].size(), 1u) << s["announcements"];
    EXPECT_EQ(s["announcements"][0]["codes"][0].asString(), rlo + "evil.exe") << "the JSON carries it as it came";

    const ToolRun text = t.Tool();
    ASSERT_EQ(text.code, 0) << text.err;
    EXPECT_EQ(FactLine(text.out, "status"), "  status         " + std::to_string(statusPort) + " listening") << text.out;
    EXPECT_EQ(FactLine(text.out, "quiet period"),
              "  quiet period   on, " + begin + " to " + end + " at volume 100 (the backend's 150 is outside 0-100)")
        << text.out;
    EXPECT_TRUE(Has(text.out, ": \\u202Eevil.exe\n")) << text.out;
    EXPECT_FALSE(Has(text.out, rlo)) << text.out;
}

// The lists that are cut say so: the queue beyond its first 50, the codes of an announcement
// beyond their first 100; the text says how many more wait.
TEST(StatusQuery, SaysWhenAListIsShortened)
{
    Terminal t;
    // Seat numbers spoken character by character; no timetable entry joins the queue.
    vztest::BackendSimulator backend(t.backendPort, vztest::DemoSectionsAwayFromNow());
    ASSERT_TRUE(backend.listening()) << backend.child().Stderr();
    ASSERT_NO_FATAL_FAILURE(t.Start());
    Json::Value s = t.WaitStatus([](const Json::Value& v) { return v["backend"]["lastPull"]["ok"].asBool(); }, 30s);
    ASSERT_TRUE(s["backend"]["lastPull"]["ok"].asBool()) << s;

    // Nothing cut: not truncated.
    EXPECT_FALSE(s["truncated"].asBool()) << s;

    // A call with a 102-digit seat (104 codes, 8 s of clips) plays while 99 more wait (one
    // peer's share of the queue is 100).
    std::string seat;
    for (int i = 0; i < 34; ++i)
        seat += "012";
    t.Send({"4002", "role=1", "seat=" + seat});
    Child print({BuildPath("vudazur-send"), "--home", t.home.path(), "--print", "4003", "voice_code=0"});
    ASSERT_EQ(print.Wait(10s), 0) << print.Stderr();
    std::string burst;
    for (int i = 0; i < 99; ++i)
        burst += print.Stdout();
    const int fd = vztest::Connect(t.tcpPort);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(vztest::SendAll(fd, burst));
    ::close(fd);

    s = t.WaitStatus([](const Json::Value& v) { return v["queueLength"].asUInt64() == 99; }, 20s);
    ASSERT_EQ(s["queueLength"].asUInt64(), 99u) << s["queueLength"];
    ASSERT_TRUE(s["playing"].isObject()) << s;
    EXPECT_EQ(s["playing"]["codeCount"].asUInt64(), 104u) << s["playing"];
    EXPECT_EQ(s["playing"]["codes"].size(), 100u) << s["playing"];
    EXPECT_EQ(s["queue"].size(), 50u);
    EXPECT_TRUE(s["truncated"].asBool()) << "50 of 99 waiting listed, 100 of 104 codes";

    const ToolRun text = t.Tool();
    EXPECT_EQ(text.code, 0) << text.err;
    EXPECT_TRUE(Has(FactLine(text.out, "waiting"), "99")) << text.out;
    EXPECT_TRUE(Has(text.out, "... 49 more waiting, not listed")) << text.out;
    EXPECT_TRUE(Has(FactLine(text.out, "now"), " ...")) << "codes left out are marked\n" << text.out;
    EXPECT_TRUE(Has(text.out, "(lists shortened:")) << text.out;
}
