// The reload (SIGHUP, systemctl reload): the running service program re-reads its settings,
// its message key and its catalogue and pulls the configuration again, without dropping an
// announcement. A file that cannot be used leaves what it gave in use. The program is real
// (free loopback ports, its own lock folder, SDL's disk driver), as are the backend
// simulator, vudazur-send and the service manager's notification socket; the catalogue,
// settings and key are also reloaded here under concurrent readers.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <functional>
#include <map>
#include <sstream>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

#include <json/value.h>
#include <json/writer.h>

#include "NotifyManager.h"
#include "TerminalTools.h"
#include "TestSupport.h"
#include "backend/MessageKey.h"
#include "backend/MessageKeyHolder.h"
#include "playback/SoundFileMgr.h"
#include "shell/settings/ServerCfg.h"
#include "shell/text/JsonUtil.h"

using namespace std::chrono_literals;
using vztest::BuildPath;
using vztest::Child;
using vztest::TempDir;

namespace {

const char kReloadLine[] = "[ServerApp] reload: ";
// A second key pair, as a site would put in after the backend's key changed.
const char kNewKeyFile[] = "key=000102030405060708090a0b0c0d0e0f\niv=f0e0d0c0b0a090807060504030201000\n";

// Each clip is a constant sample value of its own, so the order of what was played can be
// read back from the disk driver's output.
const std::map<std::string, int16_t> kLevels = {
    {"ding", 3000}, {"dong", 6000}, {"fresh", 9000}, {"c1", 12000}, {"c2", 15000}, {"c3", 18000}, {"c4", 21000},
};

// A service program with a program folder of its own: the settings, the key, a catalogue,
// clips for every code above; its lock folder, free ports and the disk driver's file.
struct Terminal {
    TempDir home;
    TempDir runtime;
    TempDir peer;  // what a peer holds: the key the terminal started with
    uint16_t tcpPort = vztest::FreePort();
    uint16_t httpPort = vztest::FreePort();
    uint16_t backendPort = vztest::FreePort();
    std::unique_ptr<vztest::NotifyManager> manager;
    std::unique_ptr<Child> child;

    explicit Terminal(const std::string& ini = "[param]\r\nbgip=127.0.0.1\r\n", int clipMs = 80)
    {
        ::mkdir((home / "voice").c_str(), 0755);
        ::mkdir((home / "voice/extra").c_str(), 0755);
        for (const auto& kv : kLevels) {
            const std::string file = kv.first == "fresh" ? "voice/extra/fresh_clip.wav" : "voice/" + kv.first + ".wav";
            vztest::WriteFile(home / file, vztest::MakeWav(kv.second, clipMs));
        }
        vztest::WriteFile(home / "message.key", vztest::kTestKeyFile);
        ::chmod((home / "message.key").c_str(), 0600);
        vztest::WriteFile(peer / "message.key", vztest::kTestKeyFile);
        vztest::WriteFile(home / "Vudazuruzorav.ini", ini);
        vztest::WriteFile(home / "sound_files.json", R"({"sound_files":[{"id":"ding","path":"ding.wav"}]})");
    }
    ~Terminal()
    {
        if (child) {
            child->Signal(SIGTERM);
            child->Wait(15s);
        }
    }

    std::string Log() const { return home / "qmVoiceSrv.log"; }

    void Start()
    {
        manager = std::make_unique<vztest::NotifyManager>(runtime / "notify");
        child = std::make_unique<Child>(
            std::vector<std::string>{BuildPath("vudazuruzoravd"), "--home", home.path(), "--lock-dir", runtime.path(),
                                     "--tcp-port", std::to_string(tcpPort), "--http-port", std::to_string(httpPort),
                                     "--backend-port", std::to_string(backendPort)},
            std::vector<std::string>{"XDG_RUNTIME_DIR=" + runtime.path(), "SDL_AUDIODRIVER=disk",
                                     "SDL_DISKAUDIOFILE=" + (home / "out.raw"), "VUDAZUR_TRACE=",
                                     "NOTIFY_SOCKET=" + (runtime / "notify")});
        ASSERT_TRUE(manager->WaitCount("READY=1", 1, 20s)) << manager->All() << child->Stderr();
    }

    // The clear log lines that hold the reload's line.
    std::vector<std::string> ReloadLines() const
    {
        std::vector<std::string> lines;
        for (const auto& l : vztest::ReadLogLines(Log()))
            if (l.find(kReloadLine) != std::string::npos) {
                std::string text = l.substr(l.find(kReloadLine));
                while (!text.empty() && text.back() == ' ')
                    text.pop_back();
                lines.push_back(text);
            }
        return lines;
    }

    // SIGHUP, and the reload's log line once it is written.
    std::string Reload()
    {
        const size_t before = ReloadLines().size();
        child->Signal(SIGHUP);
        std::vector<std::string> lines;
        const bool done = vztest::WaitFor(
            [&] {
                lines = ReloadLines();
                return lines.size() > before || !child->Running();
            },
            20s);
        const bool written = done && lines.size() > before;
        EXPECT_TRUE(written) << "no reload line; running: " << child->Running() << "\n" << child->Stderr() << "\nlog:\n"
                             << ::testing::PrintToString(vztest::ReadLogLines(Log()));
        return written ? lines.back() : std::string();
    }

    // vudazur-send over TCP with the key in `keyHome`; the exit code.
    int Send(const std::vector<std::string>& args, const std::string& keyHome) const
    {
        const vztest::SendRun r = vztest::RunSend(keyHome, tcpPort, args);
        EXPECT_EQ(r.code, 0) << r.err;
        return r.code;
    }

    // The status as vudazur-status --json gives it; null when there is none.
    Json::Value Status() const { return vztest::QueryStatus(runtime.path()).json; }
    Json::Value WaitStatus(const std::function<bool(const Json::Value&)>& cond, std::chrono::seconds timeout) const
    {
        return vztest::WaitStatus(runtime.path(), cond, timeout);
    }

    // The clips heard so far, in order: runs of one constant non-zero sample value of at
    // least 10 ms, named after the clip of that level ("level<n>" for any other value).
    std::vector<std::string> Heard() const
    {
        const auto runs = vztest::SampleRuns(vztest::ReadFile(home / "out.raw"));
        std::vector<std::string> heard;
        for (const auto& r : runs) {
            if (r.first == 0 || r.second < 441)
                continue;
            std::string name = "level" + std::to_string(r.first);
            for (const auto& kv : kLevels)
                if (std::abs(r.first - kv.second) < 300)
                    name = kv.first;
            heard.push_back(name);
        }
        return heard;
    }
    bool WaitHeard(size_t count) const
    {
        return vztest::WaitFor([&] { return Heard().size() >= count; }, 20s);
    }
    std::string HeardText() const { return ::testing::PrintToString(Heard()); }
};

int64_t MonotonicUsecNow()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// The announcements recorded for action 4003 with `code`, in the order they ended.
std::vector<std::string> Outcomes(const Json::Value& status, const std::string& code)
{
    std::vector<std::string> out;
    for (const auto& a : status["announcements"])
        if (a["origin"].asString().find("action 4003") != std::string::npos && a["codes"].size() == 1 &&
            a["codes"][0].asString() == code)
            out.push_back(a["outcome"].asString());
    return out;
}

}  // namespace

// SIGHUP does not end the terminal: it reloads, tells the service manager RELOADING=1 (with
// the monotonic time) and then READY=1 with a status line, logs one line saying what each
// file gave, and goes on serving; a second SIGHUP reloads again.
TEST(ServiceReload, SighupReloadsAndTheTerminalKeepsServing)
{
    Terminal t;
    ASSERT_NO_FATAL_FAILURE(t.Start());
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE("reload " + std::to_string(round));
        const size_t before = t.manager->Count("");  // every datagram so far
        const int64_t sentAt = MonotonicUsecNow();
        const std::string line = t.Reload();
        EXPECT_EQ(line, std::string(kReloadLine) + "settings " + (t.home / "Vudazuruzorav.ini") +
                            ", key ok, catalogue 1 codes; pull queued");

        // Since the signal: RELOADING=1 with the monotonic time, then READY=1 with a status.
        const std::vector<std::string>& m = t.manager->messages;
        size_t reloading = m.size();
        ASSERT_TRUE(vztest::WaitFor(
            [&] {
                t.manager->Count("");  // reads what came meanwhile
                for (size_t i = before; i < m.size() && reloading == m.size(); ++i)
                    if (m[i].rfind("RELOADING=1\n", 0) == 0)
                        reloading = i;
                for (size_t i = reloading + 1; i < m.size(); ++i)
                    if (m[i].rfind("READY=1\nSTATUS=", 0) == 0)
                        return true;
                return false;
            },
            10s))
            << t.manager->All();
        const size_t at = m[reloading].find("\nMONOTONIC_USEC=");
        ASSERT_NE(at, std::string::npos) << m[reloading];
        const int64_t usec = std::stoll(m[reloading].substr(at + 16));
        EXPECT_GE(usec, sentAt) << m[reloading];
        EXPECT_LE(usec, MonotonicUsecNow()) << m[reloading];

        // Still serving: the status query answers and a call is played.
        EXPECT_TRUE(t.child->Running());
        EXPECT_TRUE(t.Status().isObject());
        ASSERT_EQ(t.Send({"4003", "voice_code=ding"}, t.peer.path()), 0);
        ASSERT_TRUE(t.WaitHeard(static_cast<size_t>(round))) << t.HeardText();
    }
    EXPECT_EQ(t.Heard(), (std::vector<std::string>{"ding", "ding"}));
    t.child->Signal(SIGTERM);
    EXPECT_EQ(t.child->Wait(15s), 0);
    t.child.reset();
}

// The settings: a backend address that cannot be reached, then the address of a running
// backend written into the file and a reload: the pull queued by the reload reaches it (the
// failing pull's retries alone never would). A settings file that has gone keeps the
// settings in use.
TEST(ServiceReload, SettingsReloadPullsFromTheNewAddress)
{
    // Nothing listens on the IPv6 loopback: every pull to it fails and is retried.
    Terminal t("[param]\r\nbgip=::1\r\n");
    vztest::BackendSimulator backend(t.backendPort, vztest::DemoSectionsAwayFromNow());
    ASSERT_TRUE(backend.listening()) << backend.child().Stderr();
    ASSERT_NO_FATAL_FAILURE(t.Start());

    Json::Value s = t.WaitStatus([](const Json::Value& v) { return v["backend"]["lastPull"].isObject(); }, 60s);
    ASSERT_TRUE(s["backend"]["lastPull"].isObject()) << s;
    EXPECT_FALSE(s["backend"]["lastPull"]["ok"].asBool()) << s["backend"];
    EXPECT_EQ(s["backend"]["lastPull"]["address"].asString(), "::1");

    vztest::WriteFile(t.home / "Vudazuruzorav.ini", "[param]\r\nbgip=127.0.0.1\r\n");
    EXPECT_NE(t.Reload().find("; pull queued"), std::string::npos);
    s = t.WaitStatus([](const Json::Value& v) { return v["backend"]["lastPull"]["ok"].asBool(); }, 60s);
    ASSERT_TRUE(s["backend"]["lastPull"]["ok"].asBool()) << s["backend"];
    EXPECT_EQ(s["backend"]["lastPull"]["address"].asString(), "127.0.0.1");
    EXPECT_EQ(s["backend"]["address"].asString(), "127.0.0.1");
    EXPECT_FALSE(s["timetable"].empty()) << "the pulled timetable is in use";

    // The file gone: the reload keeps the settings in use and says so.
    ASSERT_EQ(::unlink((t.home / "Vudazuruzorav.ini").c_str()), 0);
    const std::string kept = t.Reload();
    EXPECT_EQ(kept.rfind(std::string(kReloadLine) + "settings kept: " + (t.home / "Vudazuruzorav.ini") + ": ", 0), 0u)
        << kept;
    EXPECT_NE(kept.find("; pull queued"), std::string::npos) << kept;
    s = t.Status();
    EXPECT_EQ(s["backend"]["address"].asString(), "127.0.0.1") << s["backend"];
    EXPECT_TRUE(t.child->Running());
}

// The catalogue: a code added to sound_files.json is played after a reload (its clip in a
// subfolder that no fallback name reaches); a catalogue broken afterwards leaves the last good
// one in use.
TEST(ServiceReload, CatalogueReloadAndABrokenCatalogueKeepsTheOldOne)
{
    Terminal t;
    ASSERT_NO_FATAL_FAILURE(t.Start());

    // Before: the code is unknown, its fallback clip is not there.
    ASSERT_EQ(t.Send({"4003", "voice_code=fresh"}, t.peer.path()), 0);
    Json::Value s = t.WaitStatus([](const Json::Value& v) { return !Outcomes(v, "fresh").empty(); }, 30s);
    EXPECT_EQ(Outcomes(s, "fresh"), std::vector<std::string>{"clip missing"}) << s["announcements"];

    vztest::WriteFile(t.home / "sound_files.json", R"({"sound_files":[{"id":"ding","path":"ding.wav"},)"
                                                   R"({"id":"fresh","path":"extra\\fresh_clip.wav"}]})");
    EXPECT_EQ(t.Reload(), std::string(kReloadLine) + "settings " + (t.home / "Vudazuruzorav.ini") +
                              ", key ok, catalogue 2 codes; pull queued");
    ASSERT_EQ(t.Send({"4003", "voice_code=fresh"}, t.peer.path()), 0);
    ASSERT_TRUE(t.WaitHeard(1)) << t.HeardText();
    s = t.WaitStatus([](const Json::Value& v) { return Outcomes(v, "fresh").size() >= 2; }, 30s);
    EXPECT_EQ(Outcomes(s, "fresh"), (std::vector<std::string>{"clip missing", "played"})) << s["announcements"];

    struct Broken {
        const char* what;
        std::string text;
        std::string reason;
    };
    const std::vector<Broken> broken = {
        {"not JSON", R"({"sound_files":[{"id":"fresh",)", " is not JSON"},
        {"no array", R"({"sound_files":{"id":"fresh"}})", " has no \"sound_files\" array"},
    };
    for (const Broken& b : broken) {
        SCOPED_TRACE(b.what);
        vztest::WriteFile(t.home / "sound_files.json", b.text);
        const std::string line = t.Reload();
        EXPECT_NE(line.find(", catalogue kept: " + (t.home / "sound_files.json") + b.reason + "; pull queued"),
                  std::string::npos)
            << line;
        const size_t heard = t.Heard().size();
        ASSERT_EQ(t.Send({"4003", "voice_code=fresh"}, t.peer.path()), 0);
        ASSERT_TRUE(t.WaitHeard(heard + 1)) << t.HeardText();
    }
    EXPECT_EQ(t.Heard(), (std::vector<std::string>{"fresh", "fresh", "fresh"}));
    EXPECT_TRUE(t.child->Running());
}

// Each of the three files that cannot be used on a reload (gone, a folder in its place, not
// readable as its form) keeps what it gave in use, with one error line in clear that names
// the file; the reload's line says which was kept; calls go on being spoken. A deploy that
// deletes the files before it copies the new ones, with a reload in between, must not
// silence the terminal.
TEST(ServiceReload, AFileThatCannotBeUsedKeepsWhatIsInUse)
{
    Terminal t;
    const std::string ini = t.home / "Vudazuruzorav.ini";
    const std::string key = t.home / "message.key";
    const std::string catalogue = t.home / "sound_files.json";
    const std::string goodCatalogue =
        R"({"sound_files":[{"id":"ding","path":"ding.wav"},{"id":"fresh","path":"extra\\fresh_clip.wav"}]})";
    vztest::WriteFile(catalogue, goodCatalogue);
    ASSERT_NO_FATAL_FAILURE(t.Start());
    const auto restore = [&] {
        for (const std::string& f : {ini, key, catalogue}) {
            ::rmdir(f.c_str());
            ::unlink(f.c_str());
        }
        vztest::WriteFile(ini, "[param]\r\nbgip=127.0.0.1\r\n");
        vztest::WriteFile(key, vztest::kTestKeyFile);
        ::chmod(key.c_str(), 0600);
        vztest::WriteFile(catalogue, goodCatalogue);
    };
    const auto folderInstead = [](const std::string& f) {
        ::unlink(f.c_str());
        ::mkdir(f.c_str(), 0755);
    };
    struct Case {
        const char* what;
        std::function<void()> breakIt;
        std::string file;
        std::string kept;  // on the reload's line
    };
    const std::vector<Case> cases = {
        {"catalogue deleted", [&] { ::unlink(catalogue.c_str()); }, catalogue,
         "catalogue kept: " + catalogue + ": No such file or directory"},
        {"catalogue replaced by a folder", [&] { folderInstead(catalogue); }, catalogue,
         "catalogue kept: " + catalogue + ": not a regular file"},
        {"catalogue not JSON", [&] { vztest::WriteFile(catalogue, "{\"sound_files\":["); }, catalogue,
         "catalogue kept: " + catalogue + " is not JSON"},
        {"settings deleted", [&] { ::unlink(ini.c_str()); }, ini,
         "settings kept: " + ini + ": No such file or directory"},
        {"settings replaced by a folder", [&] { folderInstead(ini); }, ini, "settings kept: " + ini + ": not a regular file"},
        {"key deleted", [&] { ::unlink(key.c_str()); }, key, "key kept: cannot open: No such file or directory"},
        {"key replaced by a folder", [&] { folderInstead(key); }, key, "key kept: not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        t.manager->Count("");  // the manager reads what the terminal told it, as systemd does
        restore();
        ASSERT_EQ(t.Reload(), std::string(kReloadLine) + "settings " + ini + ", key ok, catalogue 2 codes; pull queued");
        c.breakIt();
        const size_t errBefore = t.child->Stderr().size();
        const std::string line = t.Reload();
        EXPECT_NE(line.find(c.kept), std::string::npos) << line;
        // One error line in clear, naming the file.
        std::vector<std::string> errors;
        std::istringstream err(t.child->Stderr().substr(errBefore));
        for (std::string l; std::getline(err, l);)
            if (l.find(": error: ") != std::string::npos)
                errors.push_back(l);
        ASSERT_EQ(errors.size(), 1u) << ::testing::PrintToString(errors);
        EXPECT_NE(errors[0].find("(file: " + c.file + "; hint: "), std::string::npos) << errors[0];
        if (c.file == catalogue) {
            EXPECT_NE(errors[0].find("the catalogue in use (2 codes) goes on playing"), std::string::npos) << errors[0];
        }
        // What was in use goes on: the catalogue's code in a subfolder, the key of the peer,
        // the backend address.
        const size_t heard = t.Heard().size();
        ASSERT_EQ(t.Send({"4003", "voice_code=fresh"}, t.peer.path()), 0);
        ASSERT_TRUE(t.WaitHeard(heard + 1)) << t.HeardText() << t.Status()["announcements"] << t.child->Stderr();
        EXPECT_EQ(t.Heard().back(), "fresh");
        EXPECT_EQ(t.Status()["backend"]["address"].asString(), "127.0.0.1");
    }
    EXPECT_TRUE(t.child->Running());
}

// Files written by Windows Notepad start with a UTF-8 byte-order mark: the settings, the key
// and the catalogue read with one are read as without it, at the start and on a reload.
TEST(ServiceReload, FilesWithAByteOrderMarkAreRead)
{
    const std::string bom = "\xEF\xBB\xBF";
    Terminal t(bom + "[param]\r\nbgip=127.0.0.1\r\n");
    vztest::WriteFile(t.home / "message.key", bom + vztest::kTestKeyFile);
    vztest::WriteFile(t.home / "sound_files.json", bom + R"({"sound_files":[{"id":"ding","path":"ding.wav"}]})");
    ASSERT_NO_FATAL_FAILURE(t.Start());
    EXPECT_EQ(t.Status()["backend"]["address"].asString(), "127.0.0.1");
    EXPECT_TRUE(t.Status()["backend"]["keyLoaded"].asBool());
    ASSERT_EQ(t.Send({"4003", "voice_code=ding"}, t.peer.path()), 0);
    ASSERT_TRUE(t.WaitHeard(1)) << t.HeardText();

    vztest::WriteFile(t.home / "Vudazuruzorav.ini", bom + "[param]\r\nbgip=localhost\r\n");
    vztest::WriteFile(t.home / "sound_files.json", bom + R"({"sound_files":[{"id":"ding","path":"ding.wav"},)"
                                                         R"({"id":"fresh","path":"extra/fresh_clip.wav"}]})");
    EXPECT_EQ(t.Reload(), std::string(kReloadLine) + "settings " + (t.home / "Vudazuruzorav.ini") +
                              " (backend host name localhost, looked up at each pull), key ok, catalogue 2 codes; pull "
                              "queued");
    EXPECT_EQ(t.Status()["backend"]["address"].asString(), "localhost");
    ASSERT_EQ(t.Send({"4003", "voice_code=fresh"}, t.peer.path()), 0);
    ASSERT_TRUE(t.WaitHeard(2)) << t.HeardText();
    EXPECT_EQ(t.child->Stderr().find(": error: "), std::string::npos) << t.child->Stderr();
}

// The key: a key file broken on the disk and a reload keep the key in use, so peers with it
// are still heard; a new valid key and a reload: calls with the new key play, calls with the
// old one do not.
TEST(ServiceReload, KeyReloadKeepsTheWorkingKeyUntilANewOneIsGood)
{
    Terminal t;
    ASSERT_NO_FATAL_FAILURE(t.Start());
    ASSERT_EQ(t.Send({"4003", "voice_code=ding"}, t.peer.path()), 0);
    ASSERT_TRUE(t.WaitHeard(1)) << t.HeardText();

    struct Broken {
        const char* what;
        std::function<void()> make;
        std::string reason;
    };
    const std::string keyPath = t.home / "message.key";
    const std::vector<Broken> broken = {
        {"malformed", [&] { vztest::WriteFile(keyPath, "key=zz\niv=000102030405060708090a0b0c0d0e0f\n"); },
         "line 1: 'key' must be 32 hexadecimal digits or 16 characters"},
        {"missing", [&] { ::unlink(keyPath.c_str()); }, "cannot open: No such file or directory"},
    };
    for (const Broken& b : broken) {
        SCOPED_TRACE(b.what);
        b.make();
        const std::string line = t.Reload();
        EXPECT_NE(line.find(", key kept: " + b.reason + ", catalogue "), std::string::npos) << line;
        EXPECT_NE(t.child->Stderr().find("error: [ReloadInstallationKey] message key not reloaded: " + keyPath),
                  std::string::npos)
            << "the operator's line: " << t.child->Stderr();
        const size_t heard = t.Heard().size();
        ASSERT_EQ(t.Send({"4003", "voice_code=ding"}, t.peer.path()), 0);
        ASSERT_TRUE(t.WaitHeard(heard + 1)) << t.HeardText();
    }
    EXPECT_TRUE(t.Status()["backend"]["keyLoaded"].asBool());

    // The new pair: the peer with it is heard, the one with the old pair no more.
    TempDir newPeer;
    vztest::WriteFile(newPeer / "message.key", kNewKeyFile);
    vztest::WriteFile(keyPath, kNewKeyFile);
    ::chmod(keyPath.c_str(), 0600);
    EXPECT_NE(t.Reload().find(", key ok, "), std::string::npos);
    const size_t heard = t.Heard().size();
    ASSERT_EQ(t.Send({"4003", "voice_code=ding"}, t.peer.path()), 0);
    ASSERT_EQ(t.Send({"4003", "voice_code=dong"}, newPeer.path()), 0);
    ASSERT_TRUE(t.WaitHeard(heard + 1)) << t.HeardText();
    std::this_thread::sleep_for(300ms);  // a late "ding" would show up behind it
    EXPECT_EQ(t.Heard(), (std::vector<std::string>{"ding", "ding", "ding", "dong"}));
}

// Announcements queued and playing when the reload comes are all played, in order.
TEST(ServiceReload, QueuedAnnouncementsSurviveTheReload)
{
    Terminal t("[param]\r\nbgip=127.0.0.1\r\n", 700);
    ASSERT_NO_FATAL_FAILURE(t.Start());
    const std::vector<std::string> calls = {"c1", "c2", "c3", "c4"};
    for (const std::string& code : calls)
        ASSERT_EQ(t.Send({"4003", "voice_code=" + code}, t.peer.path()), 0);
    ASSERT_TRUE(t.WaitHeard(1)) << t.HeardText();
    t.Reload();
    // Four clips of 0.7 s: the reload came while the first ones played.
    EXPECT_LT(t.Heard().size(), calls.size()) << t.HeardText();
    // Each announcement's record is written when it has ended.
    const Json::Value s = t.WaitStatus([&](const Json::Value& v) { return !Outcomes(v, calls.back()).empty(); }, 30s);
    EXPECT_EQ(t.Heard(), calls);
    for (const std::string& code : calls)
        EXPECT_EQ(Outcomes(s, code), std::vector<std::string>{"played"}) << code << s["announcements"];
}

// The catalogue and the settings replaced while other threads read them, as the inbound
// threads and the pull worker do during a reload: every reader sees the old or the new
// content whole (a call's codes all from one catalogue), and a code the new catalogue dropped
// goes back to its fallback. Run under ThreadSanitizer (scripts/test-tsan) it also shows that nothing is read while it
// is written.
TEST(ServiceReload, CatalogueAndSettingsSwapUnderConcurrentReaders)
{
    TempDir dir;
    ::mkdir((dir / "voice").c_str(), 0755);
    for (const char* clip : {"a1.wav", "a2.wav", "a3.wav", "b1.wav", "b2.wav", "p.wav", "q.wav", "r.wav"})
        vztest::WriteFile(dir / ("voice/" + std::string(clip)), "x");
    const std::string catalogueA =
        R"({"sound_files":[{"id":"p","path":"a1.wav"},{"id":"q","path":"a2.wav"},{"id":"r","path":"a3.wav"}]})";
    const std::string catalogueB = R"({"sound_files":[{"id":"p","path":"b1.wav"},{"id":"q","path":"b2.wav"}]})";
    const std::string v = dir / "voice/";
    const std::vector<std::string> pathsA = {v + "a1.wav", v + "a2.wav", v + "a3.wav"};
    const std::vector<std::string> pathsB = {v + "b1.wav", v + "b2.wav", v + "r.wav"};
    const std::string iniA = "[param]\nbgip=127.0.0.1\nscname=Hall A\n[dbg]\nsocketnomm=1\n";
    const std::string iniB = "[param]\nbgip=::1\nscname=Hall B\n";

    SoundFileMgr catalogue(dir.path());
    ServerCfg settings;
    vztest::WriteFile(dir / "sound_files.json", catalogueA);
    ASSERT_TRUE(catalogue.InitSoundFiles());
    vztest::WriteFile(dir / "Vudazuruzorav.ini", iniA);
    ASSERT_TRUE(settings.ParseCfg(dir / "Vudazuruzorav.ini"));

    std::atomic<bool> stop{false};
    std::atomic<int> mixed{0}, badSettings{0};
    std::atomic<long> reads{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                const std::vector<std::string> paths = catalogue.GetSoundFiles({"p", "q", "r"});
                if (paths != pathsA && paths != pathsB)
                    ++mixed;
                const std::string one = catalogue.GetSoundFile("P");
                if (one != pathsA[0] && one != pathsB[0])
                    ++mixed;
                const std::string address = settings.bgip();
                const std::string speaker = settings.scname();
                if ((address != "127.0.0.1" && address != "::1") || (speaker != "Hall A" && speaker != "Hall B"))
                    ++badSettings;
                (void)settings.socketnomm();
                ++reads;
            }
        });
    }
    // What a reload does to them, over and over.
    for (int round = 0; round < 300 || reads.load() < 300; ++round) {
        const bool b = round % 2 == 0;
        vztest::WriteFile(dir / "sound_files.json", b ? catalogueB : catalogueA);
        EXPECT_TRUE(catalogue.InitSoundFiles());
        vztest::WriteFile(dir / "Vudazuruzorav.ini", b ? iniB : iniA);
        EXPECT_TRUE(settings.ParseCfg(dir / "Vudazuruzorav.ini"));
        if (round > 5000)
            break;
    }
    stop = true;
    for (auto& r : readers)
        r.join();
    EXPECT_EQ(mixed.load(), 0);
    EXPECT_EQ(badSettings.load(), 0);

    // Catalogue B last: the code only A had resolves by the fallback name again.
    vztest::WriteFile(dir / "sound_files.json", catalogueB);
    ASSERT_TRUE(catalogue.InitSoundFiles());
    EXPECT_EQ(catalogue.GetSoundFiles({"p", "q", "r"}), pathsB);
}

// A catalogue or a settings file that cannot be used on a reload leaves what is in use.
TEST(ServiceReload, FilesThatCannotBeUsedKeepWhatIsInUse)
{
    TempDir dir;
    ::mkdir((dir / "voice").c_str(), 0755);
    for (const char* clip : {"b1.wav", "b2.wav", "r.wav"})
        vztest::WriteFile(dir / ("voice/" + std::string(clip)), "x");
    const std::string v = dir / "voice/";
    const std::vector<std::string> pathsB = {v + "b1.wav", v + "b2.wav", v + "r.wav"};
    SoundFileMgr catalogue(dir.path());
    vztest::WriteFile(dir / "sound_files.json",
                      R"({"sound_files":[{"id":"p","path":"b1.wav"},{"id":"q","path":"b2.wav"}]})");
    ASSERT_TRUE(catalogue.InitSoundFiles());
    EXPECT_EQ(catalogue.Size(), 2u);
    std::string reason;

    // Catalogues that do not load: B stays in use, and the reason names the file.
    struct Bad {
        const char* text;
        const char* reason;
    };
    const std::string file = dir / "sound_files.json";
    for (const Bad& bad : {Bad{"{\"sound_files\":[", " is not JSON"}, Bad{"[1,2]", " holds no JSON object"},
                           Bad{"{\"sound_files\":{}}", " has no \"sound_files\" array"}}) {
        SCOPED_TRACE(bad.text);
        vztest::WriteFile(file, bad.text);
        reason.clear();
        EXPECT_FALSE(catalogue.InitSoundFiles(&reason));
        EXPECT_EQ(reason, file + bad.reason);
        EXPECT_EQ(catalogue.GetSoundFiles({"p", "q", "r"}), pathsB);
    }
    // No catalogue file at all is an empty catalogue, as at start.
    ASSERT_EQ(::unlink(file.c_str()), 0);
    EXPECT_TRUE(catalogue.InitSoundFiles());
    EXPECT_EQ(catalogue.Size(), 0u);
    EXPECT_EQ(catalogue.GetSoundFile("p"), v + "p.wav");

    // Settings: a file without an address turns the switches off, as at start; a file that
    // cannot be read keeps what is in use.
    const std::string iniA = "[param]\nbgip=127.0.0.1\nscname=Hall A\n[dbg]\nsocketnomm=1\n";
    ServerCfg settings;
    vztest::WriteFile(dir / "Vudazuruzorav.ini", iniA);
    ASSERT_TRUE(settings.ParseCfg(dir / "Vudazuruzorav.ini"));
    ASSERT_TRUE(settings.Reread("", reason));
    vztest::WriteFile(dir / "Vudazuruzorav.ini", "[param]\nscname=Hall C\n[dbg]\nsocketnomm=1\n");
    EXPECT_TRUE(settings.Reread("", reason));
    EXPECT_EQ(settings.bgip(), "");
    EXPECT_EQ(settings.scname(), "");
    EXPECT_FALSE(settings.socketnomm());
    vztest::WriteFile(dir / "Vudazuruzorav.ini", iniA);
    ASSERT_TRUE(settings.Reread("", reason));
    ASSERT_EQ(::unlink((dir / "Vudazuruzorav.ini").c_str()), 0);
    reason.clear();
    EXPECT_FALSE(settings.Reread("", reason));
    EXPECT_EQ(reason, (dir / "Vudazuruzorav.ini") + ": No such file or directory");
    EXPECT_EQ(settings.bgip(), "127.0.0.1");
    EXPECT_EQ(settings.scname(), "Hall A");
    EXPECT_TRUE(settings.socketnomm());
}

// The key reloaded in the process: what is installed after each kind of key file.
TEST(ServiceReload, KeyFileReloadInstallsOnlyAGoodKey)
{
    MessageKeyHolder holder;
    TempDir dir;
    const std::string path = dir / "message.key";
    vztest::WriteFile(path, vztest::kTestKeyFile);
    ::chmod(path.c_str(), 0600);
    holder.LoadInstallationKey(dir.path());
    ASSERT_TRUE(holder.Current().valid);
    const std::string testKey = holder.Current().key;

    struct Case {
        const char* what;
        const char* file;  // nullptr: no file
        bool installed;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"missing", nullptr, false, "cannot open: No such file or directory"},
        {"no iv", "key=2b7e151628aed2a6abf7158809cf4f3c\n", false, "no 'iv=' line"},
        {"bad digits", "key=2b7e151628aed2a6abf7158809cf4fXX\niv=000102030405060708090a0b0c0d0e0f\n", false,
         "line 1: 'key' must be 32 hexadecimal digits or 16 characters"},
        {"empty", "", false, "no 'key=' line"},
        {"a new pair", kNewKeyFile, true, ""},
        {"broken after the new pair", "iv=\n", false, "line 1: 'iv' must be 32 hexadecimal digits or 16 characters"},
        {"the first pair again", vztest::kTestKeyFile, true, ""},
    };
    std::string expectKey = testKey;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ::unlink(path.c_str());
        if (c.file)
            vztest::WriteFile(path, c.file);
        MessageKey fromFile;
        std::string error;
        if (c.installed) {
            ASSERT_TRUE(LoadMessageKey(path, fromFile, error)) << error;
            expectKey = fromFile.key;
        }
        const ErrorCode result = holder.ReloadInstallationKey(dir.path());
        EXPECT_EQ(result.code == 0, c.installed);
        EXPECT_EQ(result.message, c.reason);
        EXPECT_TRUE(holder.Current().valid);
        EXPECT_EQ(holder.Current().key, expectKey);
    }
    EXPECT_EQ(holder.Current().key, testKey);
}
