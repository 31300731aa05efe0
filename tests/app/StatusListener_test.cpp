// The read-only status listener of a running terminal: GET and HEAD on /metrics, /status.json
// and /, nothing else; what /metrics counts; where its address comes from (the settings, the
// command line, a reload).

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <json/reader.h>
#include <json/writer.h>  // a value in a failure message

#include "InboundHome.h"
#include "PulseServer.h"
#include "TerminalTools.h"
#include "TestSupport.h"
#include "app/MetricsReport.h"

using namespace std::chrono_literals;
using vztest::BuildPath;
using vztest::Child;
using vztest::TempDir;

namespace {

// A terminal with a few clips and the test key; its status listener on `statusPort` unless
// the test sets it in the settings instead.
struct Terminal {
    TempDir home;
    TempDir runtime;
    uint16_t tcpPort = vztest::FreePort();
    uint16_t httpPort = vztest::FreePort();
    uint16_t statusPort = vztest::FreePort();
    std::unique_ptr<Child> child;

    Terminal()
    {
        ::chmod(runtime.path().c_str(), 0700);
        vztest::WriteTerminalHome(home.path(), {{"ding", 2500}, {"dong", 3000}, {"pleaseto1", 3500}}, 40);
    }
    ~Terminal()
    {
        if (child) {
            child->Signal(SIGTERM);
            child->Wait(10s);
        }
    }

    // Starts the service program; `listen` given on the command line unless empty; `audio`:
    // SDL's driver and what it needs (the disk driver into out.raw when empty).
    void Start(const std::string& listen, std::vector<std::string> audio = {})
    {
        if (audio.empty())
            audio = {"SDL_AUDIODRIVER=disk", "SDL_DISKAUDIOFILE=" + (home / "out.raw")};
        audio.push_back("XDG_RUNTIME_DIR=" + runtime.path());
        std::vector<std::string> argv = {BuildPath("vudazuruzoravd"), "--home",       home.path(),
                                         "--tcp-port",                std::to_string(tcpPort),
                                         "--http-port",               std::to_string(httpPort),
                                         "--backend-port",            std::to_string(vztest::FreePort()),
                                         "--lock-dir",                runtime.path()};
        if (!listen.empty())
            argv.insert(argv.end(), {"--status-listen", listen});
        child = std::make_unique<Child>(argv, audio);
    }
    std::string Listen() const { return "127.0.0.1:" + std::to_string(statusPort); }
    bool Listening(uint16_t port) const { return vztest::Accepts(port); }
};

using Response = vztest::HttpResponse;

Response Request(uint16_t port, const std::string& method, const std::string& target, const std::string& body = "")
{
    return vztest::HttpRequest(port, method, target, body);
}

std::string Get(uint16_t port, const std::string& target) { return Request(port, "GET", target).body; }

double Sample(const std::string& metrics, const std::string& series) { return vztest::MetricSample(metrics, series); }

bool WaitSample(uint16_t port, const std::string& series, double value)
{
    return vztest::WaitFor([&] { return Sample(Get(port, "/metrics"), series) == value; }, 15s);
}

}  // namespace

// Only GET and HEAD are served; every other method is answered 405 with what is allowed, and
// a call in its body is never spoken. HEAD gets GET's head without the body.
TEST(StatusListener, ServesGetAndHeadOnly)
{
    Terminal t;
    t.Start(t.Listen());
    ASSERT_TRUE(vztest::WaitFor([&] { return t.Listening(t.statusPort); }, 20s)) << t.child->Stderr();

    const std::string call = inboundtest::Envelope(inboundtest::Inner(4003, {{"voice_code", "ding"}}));
    struct Case {
        const char* method;
        const char* target;
        int status;
        const char* type;  // the Content-Type it must carry ("" none)
    } cases[] = {
        {"GET", "/metrics", 200, "text/plain; version=0.0.4"},
        {"GET", "/status.json", 200, "application/json"},
        {"GET", "/", 200, "text/html; charset=utf-8"},
        {"GET", "/?refresh=1", 200, "text/html; charset=utf-8"},
        {"GET", "/no-such-page", 404, "text/plain"},
        {"HEAD", "/metrics", 200, "text/plain; version=0.0.4"},
        {"POST", "/", 405, ""},
        {"POST", "/metrics", 405, ""},
        {"PUT", "/status.json", 405, ""},
        {"DELETE", "/", 405, ""},
        {"get", "/", 405, ""},
        {"BREW", "/", 405, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target);
        const bool withBody = std::string(c.method) != "GET" && std::string(c.method) != "HEAD";
        const Response r = Request(t.statusPort, c.method, c.target, withBody ? call : "");
        EXPECT_EQ(r.status, c.status) << r.head;
        if (*c.type) {
            EXPECT_NE(r.head.find(std::string("Content-Type: ") + c.type), std::string::npos) << r.head;
        }
        if (c.status == 405) {
            EXPECT_NE(r.head.find("Allow: GET, HEAD"), std::string::npos) << r.head;
        }
        if (std::string(c.method) == "HEAD") {
            EXPECT_TRUE(r.body.empty());
            EXPECT_EQ(r.head.find("Content-Length: 0"), std::string::npos) << r.head;
        }
    }
    // None of the bodies above was read as a call.
    const std::string metrics = Get(t.statusPort, "/metrics");
    for (const char* origin : {"tcp", "http", "timetable", "listen", "other"})
        for (const char* outcome : {"played", "clip_missing", "no_loudspeaker", "stopped", "refused"})
            EXPECT_EQ(Sample(metrics, std::string("vudazur_announcements_total{origin=\"") + origin +
                                          "\",outcome=\"" + outcome + "\"}"),
                      0)
                << origin << " " << outcome;
    EXPECT_EQ(Sample(metrics, "vudazur_connections_accepted_total{server=\"http\",port=\"" +
                                  std::to_string(t.httpPort) + "\"}"),
              0);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(vztest::ReadFile(t.home / "out.raw").find_first_not_of('\0'), std::string::npos);
}

// What /metrics counts: calls by origin and outcome, codes without a clip, messages turned
// away by reason, connections per server, the delay histogram; promtool finds nothing to say.
TEST(StatusListener, MetricsCountWhatHappened)
{
    Terminal t;
    t.Start(t.Listen());
    // Not a probe of the push port: its connection would count.
    ASSERT_TRUE(vztest::WaitFor([&] { return t.Listening(t.statusPort) && t.Listening(t.tcpPort); }, 20s));
    ASSERT_TRUE(vztest::WaitFor(
        [&] { return Sample(Get(t.statusPort, "/metrics"),
                            "vudazur_port_listening{server=\"http\",port=\"" + std::to_string(t.httpPort) + "\"}") == 1; },
        20s));
    const std::string httpAccepted =
        "vudazur_connections_accepted_total{server=\"http\",port=\"" + std::to_string(t.httpPort) + "\"}";

    EXPECT_EQ(vztest::RunSend(t.home.path(), t.tcpPort, {"4003", "voice_code=ding"}).code, 0);
    EXPECT_EQ(vztest::RunSend(t.home.path(), t.httpPort, {"4003", "voice_code=dong"}, true).code, 0);
    EXPECT_EQ(vztest::RunSend(t.home.path(), t.httpPort, {"4003", "voice_code=nosuchclip"}, true).code, 0);
    // Not JSON, and JSON without its "info".
    for (const char* junk : {"this is no message", "{\"action\":4003}"}) {
        const int fd = vztest::Connect(t.tcpPort);
        vztest::SendAll(fd, junk);
        ::close(fd);
    }

    const uint16_t p = t.statusPort;
    EXPECT_TRUE(WaitSample(p, "vudazur_announcements_total{origin=\"tcp\",outcome=\"played\"}", 1));
    EXPECT_TRUE(WaitSample(p, "vudazur_announcements_total{origin=\"http\",outcome=\"played\"}", 1));
    EXPECT_TRUE(WaitSample(p, "vudazur_announcements_total{origin=\"http\",outcome=\"clip_missing\"}", 1));
    EXPECT_TRUE(WaitSample(p, "vudazur_messages_rejected_total{reason=\"not_json\"}", 1));
    EXPECT_TRUE(WaitSample(p, "vudazur_messages_rejected_total{reason=\"no_info\"}", 1));
    const std::string m = Get(p, "/metrics");
    EXPECT_EQ(Sample(m, "vudazur_clips_missing_total"), 1) << m;
    // Both played calls had their first sample measured.
    EXPECT_EQ(Sample(m, "vudazur_announcement_delay_seconds_count"), 2) << m;
    EXPECT_EQ(Sample(m, "vudazur_announcement_delay_seconds_bucket{le=\"+Inf\"}"), 2) << m;
    EXPECT_GT(Sample(m, "vudazur_announcement_delay_seconds_sum"), 0) << m;
    EXPECT_EQ(Sample(m, httpAccepted), 2) << m;
    EXPECT_GE(Sample(m, "vudazur_connections_accepted_total{server=\"tcp\",port=\"" + std::to_string(t.tcpPort) +
                            "\"}"),
              3)
        << m;
    EXPECT_EQ(Sample(m, "vudazur_port_listening{server=\"status\",port=\"" + std::to_string(p) + "\"}"), 1) << m;
    EXPECT_EQ(Sample(m, "vudazur_backend_configured"), 0) << m;
    EXPECT_EQ(m.find("\nvudazur_backend_up "), std::string::npos) << "no backend, no pull: no verdict";
    EXPECT_NE(m.find("\nvudazur_build_info{version=\"" VZ_VERSION "\"} 1\n"), std::string::npos) << m;
    const double started = Sample(m, "process_start_time_seconds");
    EXPECT_NEAR(started, static_cast<double>(time(nullptr)), 120) << m;

    if (::access("/usr/bin/promtool", X_OK) == 0) {
        TempDir dir;
        vztest::WriteFile(dir / "metrics.txt", m);
        Child check({"/bin/sh", "-c", "/usr/bin/promtool check metrics < " + (dir / "metrics.txt") + " 2>&1"});
        EXPECT_EQ(check.Wait(20s), 0) << check.Stdout() << check.Stderr();
        EXPECT_EQ(check.Stdout(), "") << "promtool has something to say";
    }
}

// /status.json is the document vudazur-status --json prints.
TEST(StatusListener, StatusJsonIsTheToolsDocument)
{
    Terminal t;
    t.Start(t.Listen());
    // The port accepts a moment before the server notes that it listens: until the document
    // says all three listen.
    Json::Value viaHttp;
    ASSERT_TRUE(vztest::WaitFor(
        [&] {
            viaHttp = Json::Value();
            if (!t.Listening(t.statusPort) || !Json::Reader().parse(Get(t.statusPort, "/status.json"), viaHttp))
                return false;
            for (const char* server : {"tcp", "http", "status"})
                if (viaHttp["ports"][server]["state"].asString() != "listening")
                    return false;
            return true;
        },
        20s))
        << viaHttp.toStyledString();
    const vztest::StatusRun tool = vztest::QueryStatus(t.runtime.path());
    ASSERT_EQ(tool.code, 0) << tool.err;
    // The same members; those that do not move between the two questions, the same values.
    EXPECT_EQ(viaHttp.getMemberNames(), tool.json.getMemberNames());
    for (const char* stable : {"version", "pid", "started", "backend", "ports", "queue", "timetable"})
        EXPECT_EQ(viaHttp[stable], tool.json[stable]) << stable;
    EXPECT_EQ(viaHttp["ports"]["status"]["port"].asInt(), t.statusPort);
    EXPECT_EQ(viaHttp["ports"]["status"]["state"].asString(), "listening");
}

// The address from the settings' [status] listen (with or without a backend address), one
// not understood said once naming the file, and a reload that moves the listener or turns it
// off; the command line's address wins over the file's.
TEST(StatusListener, AddressFromTheSettingsAndReload)
{
    Terminal t;
    const uint16_t second = vztest::FreePort();
    vztest::WriteFile(t.home / "Vudazuruzorav.ini", "[status]\nlisten=" + t.Listen() + "\n");
    t.Start("");
    ASSERT_TRUE(vztest::WaitFor([&] { return t.Listening(t.statusPort); }, 20s)) << t.child->Stderr();

    const auto reload = [&](const std::string& ini) {
        vztest::WriteFile(t.home / "Vudazuruzorav.ini", ini);
        const size_t before = t.child->Stderr().size();
        t.child->Signal(SIGHUP);
        EXPECT_TRUE(vztest::WaitFor(
            [&] { return t.child->Stderr().find("[ServerApp] reload:", before) != std::string::npos; }, 10s));
        return t.child->Stderr().substr(before);
    };
    // Moved.
    std::string said = reload("[status]\nlisten=127.0.0.1:" + std::to_string(second) + "\n");
    EXPECT_TRUE(vztest::WaitFor([&] { return t.Listening(second); }, 10s)) << said;
    EXPECT_FALSE(t.Listening(t.statusPort));
    EXPECT_NE(said.find("status listener 127.0.0.1:" + std::to_string(second)), std::string::npos) << said;
    // Not understood: said with the file, the listener stays where it is.
    for (const char* bad : {"localhost:7708", "127.0.0.1", "127.0.0.1:0", "127.0.0.1:99999", "[::1]:7708"}) {
        SCOPED_TRACE(bad);
        said = reload(std::string("[status]\nlisten=") + bad + "\n");
        EXPECT_NE(said.find("error: [ServerApp] status listener: [status] listen"), std::string::npos) << said;
        EXPECT_NE(said.find("file: " + (t.home / "Vudazuruzorav.ini")), std::string::npos) << said;
        EXPECT_TRUE(t.Listening(second));
    }
    // Off.
    said = reload("[param]\nbgip=\n");
    EXPECT_TRUE(vztest::WaitFor([&] { return !t.Listening(second); }, 10s)) << said;
    EXPECT_NE(said.find("status listener off"), std::string::npos) << said;
}

TEST(StatusListener, CommandLineWinsAndBadValuesAreRefused)
{
    Terminal t;
    vztest::WriteFile(t.home / "Vudazuruzorav.ini", "[status]\nlisten=127.0.0.1:" +
                                                        std::to_string(vztest::FreePort()) + "\n");
    t.Start(t.Listen());
    ASSERT_TRUE(vztest::WaitFor([&] { return t.Listening(t.statusPort); }, 20s)) << t.child->Stderr();

    for (const char* bad : {"7708", "terminal:7708", "127.0.0.1:x", "127.0.0.1:65536", ":7708"}) {
        Child c({BuildPath("vudazuruzoravd"), "--status-listen", bad, "--version"});
        EXPECT_EQ(c.Wait(5s), 2) << bad;
        EXPECT_NE(c.Stderr().find("bad address for --status-listen"), std::string::npos) << c.Stderr();
    }
}

// The page's top line lists what is wrong (here a port held by another program and a call
// whose clip is missing); the ports row names the status listener's port too. A peer's code
// with a right-to-left override is isolated (<bdi>) wherever the page shows it.
TEST(StatusListener, PageSaysWhatIsWrongAndKeepsPeerTextToItself)
{
    Terminal t;
    const int held = vztest::ListenOn(t.tcpPort);
    ASSERT_GE(held, 0);
    t.Start(t.Listen());
    ASSERT_TRUE(vztest::WaitFor([&] { return t.Listening(t.statusPort); }, 20s)) << t.child->Stderr();
    const std::string rlo = "\xE2\x80\xAE";  // U+202E RIGHT-TO-LEFT OVERRIDE
    EXPECT_EQ(vztest::RunSend(t.home.path(), t.httpPort, {"4003", "voice_code=" + rlo + "evil.exe"}, true).code, 0);
    ASSERT_TRUE(WaitSample(t.statusPort, "vudazur_announcements_total{origin=\"http\",outcome=\"clip_missing\"}", 1));

    std::string page;
    ASSERT_TRUE(vztest::WaitFor(
        [&] {
            page = Get(t.statusPort, "/");
            return page.find("端口未监听：") != std::string::npos;
        },
        20s))
        << page;
    const size_t top = page.find("<p class=\"verdict bad\">");
    ASSERT_NE(top, std::string::npos) << page;
    EXPECT_LT(top, page.find("<h2>")) << "at the top";
    const std::string line = page.substr(top, page.find("</p>", top) - top);
    EXPECT_NE(line.find("今日 1 次播报缺少语音文件"), std::string::npos) << line;
    EXPECT_NE(line.find("端口未监听：" + std::to_string(t.tcpPort) + "（TCP）"), std::string::npos) << line;
    EXPECT_EQ(line.find("无扬声器"), std::string::npos) << line;
    EXPECT_NE(page.find("状态 " + std::to_string(t.statusPort) + " 监听中"), std::string::npos) << page;

    // The code shows in the last announcements, and every override the page holds is inside
    // an isolate of its own.
    EXPECT_NE(page.find("<bdi>" + rlo + "evil.exe</bdi>"), std::string::npos) << page;
    for (size_t at = page.find(rlo); at != std::string::npos; at = page.find(rlo, at + 1)) {
        const size_t opened = page.rfind("<bdi>", at), closed = page.rfind("</bdi>", at);
        EXPECT_TRUE(opened != std::string::npos && (closed == std::string::npos || closed < opened))
            << page.substr(at > 80 ? at - 80 : 0, 160);
    }
    ::close(held);
}

// A status port held by another program is named as the status port, with where ss comes
// from; the terminal runs on and says that port is not bound.
TEST(StatusListener, TakenStatusPortIsNamedAsSuch)
{
    Terminal t;
    const int held = vztest::ListenOn(t.statusPort);
    ASSERT_GE(held, 0);
    t.Start(t.Listen());
    const std::string hint = "(hint: status port " + std::to_string(t.statusPort) +
                             " is taken by another program (or a terminal still ending); the terminal runs on "
                             "without it and tries the port again every 30 s (ss -ltnp 'sport = :" +
                             std::to_string(t.statusPort) + "' shows who holds it; ss comes with the package iproute2)";
    EXPECT_TRUE(vztest::WaitFor([&] { return t.child->Stderr().find(hint) != std::string::npos; }, 20s))
        << t.child->Stderr();
    const Json::Value s = vztest::WaitStatus(
        t.runtime.path(), [](const Json::Value& v) { return v["ports"]["status"]["state"] == "not bound"; }, 20s);
    EXPECT_EQ(s["ports"]["status"]["port"].asUInt(), t.statusPort) << s["ports"];
    EXPECT_TRUE(t.child->Running());
    ::close(held);
}

// A saved loudspeaker that is absent at the start (a USB loudspeaker switched off) stays the
// chosen one: the status says it is not present and the fallback is 1 while the default
// device stands in; switched on, the next announcement plays on it and the fallback ends.
TEST(StatusListener, SavedLoudspeakerAbsentAtTheStartIsTakenUpOnceItIsThere)
{
    vztest::PulseServer pulse;
    if (!pulse.ok())
        GTEST_SKIP() << "no PulseAudio server available";
    ASSERT_FALSE(pulse.LoadSink("hall", "device.description=Hall_Speakers").empty());
    ASSERT_TRUE(pulse.Run({"/usr/bin/pactl", "set-default-sink", "hall"}));
    Terminal t;
    vztest::WriteFile(t.home / "Vudazuruzorav.ini", "[param]\r\nbgip=127.0.0.1\r\nscname=USB Speaker\r\n");
    vztest::WriteFile(t.home / "voice/usb.wav", vztest::MakeWav(3000, 400));
    t.Start(t.Listen(), {"SDL_AUDIODRIVER=pulseaudio", "PULSE_SERVER=" + pulse.Address()});
    ASSERT_TRUE(vztest::WaitFor([&] { return t.Listening(t.statusPort); }, 20s)) << t.child->Stderr();

    // The device opens at the start: the default device for the absent one.
    const uint16_t p = t.statusPort;
    EXPECT_TRUE(WaitSample(p, "vudazur_loudspeaker_fallback", 1)) << Get(p, "/metrics");
    EXPECT_NE(Get(p, "/metrics").find("vudazur_loudspeaker_info{chosen=\"USB Speaker\",in_use=\"(default)\"} 1"),
              std::string::npos);
    Json::Value s = vztest::QueryStatus(t.runtime.path()).json;
    EXPECT_EQ(s["loudspeaker"]["chosen"].asString(), "USB Speaker") << s["loudspeaker"];
    EXPECT_FALSE(s["loudspeaker"]["chosenPresent"].asBool()) << s["loudspeaker"];
    EXPECT_EQ(s["loudspeaker"]["inUse"].asString(), "") << s["loudspeaker"];
    Child text({BuildPath("vudazur-status"), "--lock-dir", t.runtime.path()});
    ASSERT_EQ(text.Wait(20s), 0) << text.Stderr();
    EXPECT_NE(text.Stdout().find("  chosen         USB Speaker (not present)\n"), std::string::npos) << text.Stdout();

    // Switched on: listed again, and the next call is heard there.
    ASSERT_FALSE(pulse.LoadSink("usb", "\"device.description='USB Speaker'\"").empty());
    s = vztest::WaitStatus(
        t.runtime.path(), [](const Json::Value& v) { return v["loudspeaker"]["chosenPresent"].asBool(); }, 10s);
    ASSERT_TRUE(s["loudspeaker"]["chosenPresent"].asBool()) << s["loudspeaker"];
    std::unique_ptr<Child> usb = pulse.Record("usb");
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(vztest::RunSend(t.home.path(), t.tcpPort, {"4003", "voice_code=usb"}).code, 0);
    EXPECT_TRUE(WaitSample(p, "vudazur_announcements_total{origin=\"tcp\",outcome=\"played\"}", 1));
    std::this_thread::sleep_for(300ms);
    const std::vector<uint32_t> heard = vztest::PulseServer::Recorded(*usb);
    EXPECT_GT(std::count_if(heard.begin(), heard.end(), [](uint32_t f) { return f != 0; }), 44100 * 3 / 10)
        << "the call was heard on the USB loudspeaker (" << heard.size() << " frames recorded)";
    EXPECT_TRUE(WaitSample(p, "vudazur_loudspeaker_fallback", 0));
    EXPECT_NE(Get(p, "/metrics").find("vudazur_loudspeaker_info{chosen=\"USB Speaker\",in_use=\"USB Speaker\"} 1"),
              std::string::npos);
}

// The metrics text: label values escaped as the format wants, numbers exact.
TEST(MetricsWriter, EscapesLabelsAndWritesNumbersExactly)
{
    MetricsWriter w;
    w.Family("x_total", "counter", "A test.");
    w.Sample("x_total", {{"device", "a\"b\\c\nd"}}, 3);
    w.Sample("y", 1797458237.25);
    w.Sample("z", 0.05);
    EXPECT_EQ(w.Text(), "# HELP x_total A test.\n# TYPE x_total counter\n"
                        "x_total{device=\"a\\\"b\\\\c\\nd\"} 3\ny 1797458237.25\nz 0.05\n");
}
