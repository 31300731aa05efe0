// The programs' command lines: option values, --help, the program folder each program
// chooses, and the loudspeaker list (--list-devices).

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "TestSupport.h"
#include "shell/files/Paths.h"

using namespace std::chrono_literals;
using vztest::BuildPath;
using vztest::Child;
using vztest::TempDir;
using vztest::WriteFile;

namespace {

const char kWindowProgram[] = "VuDazurUzorav";
const char kServiceProgram[] = "vudazuruzoravd";
// The one device SDL's dummy driver lists.
const char kDummyDevice[] = "System audio output device";

std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// What a terminal program needs so that a run by mistake stays in its own corner: its own
// lock folder and free ports (a later repetition of an option wins).
std::vector<std::string> TerminalArgs(const std::string& program, const TempDir& runtime)
{
    return {BuildPath(program), "--lock-dir", runtime.path(), "--tcp-port", std::to_string(vztest::FreePort()),
            "--http-port", std::to_string(vztest::FreePort()), "--backend-port", std::to_string(vztest::FreePort())};
}

std::vector<std::string> TerminalEnv(const TempDir& runtime)
{
    return {"XDG_RUNTIME_DIR=" + runtime.path(), "SDL_AUDIODRIVER=dummy", "VUDAZUR_TRACE="};
}

// Settings with a backend address (without one the loudspeaker is not read) and `scname`.
void WriteSettings(const std::string& folder, const std::string& scname)
{
    std::string ini = "[param]\r\nbgip=127.0.0.1\r\n";
    if (!scname.empty())
        ini += "scname=" + scname + "\r\n";
    WriteFile(folder + "Vudazuruzorav.ini", ini);
}

}  // namespace

// Every option that takes a value refuses a missing value and a value that starts with '-'
// (most often the next option, the value forgotten), with a message naming the option and
// exit code 2, in every program.
TEST(Options, ValuesAreRefusedWhenMissingOrOptionLike)
{
    struct Case {
        std::string program;
        std::vector<std::string> options;
    };
    const std::vector<Case> cases = {
        {kWindowProgram, {"--home", "--lock-dir", "--tcp-port", "--http-port", "--backend-port", "--status-listen"}},
        {kServiceProgram, {"--home", "--lock-dir", "--tcp-port", "--http-port", "--backend-port", "--status-listen"}},
        {"vudazur-send", {"--host", "--port", "--home", "--key-file"}},
        {"vudazur-backend", {"--home", "--port", "--listen", "--sections", "--code", "--delay-ms"}},
        {"vudazur-logcat", {"-n", "--since"}},
    };
    TempDir runtime, home;
    for (const Case& c : cases) {
        const bool terminal = c.program == kWindowProgram || c.program == kServiceProgram;
        for (const std::string& option : c.options) {
            for (const std::string& value : {std::string(), std::string("-x"), std::string("--trace")}) {
                std::vector<std::string> argv = {BuildPath(c.program)};
                if (terminal) {
                    argv = TerminalArgs(c.program, runtime);
                    argv.insert(argv.end(), {"--home", home.path()});
                }
                argv.push_back(option);
                if (!value.empty())
                    argv.push_back(value);
                Child p(argv, TerminalEnv(runtime));
                const std::string what = c.program + " " + option + " " + value;
                EXPECT_EQ(p.Wait(10s), 2) << what;
                EXPECT_EQ(FirstLine(p.Stderr()).rfind(c.program + ": option " + option + " needs a value", 0), 0u)
                    << what << ": " << p.Stderr();
            }
        }
    }
    // The simulator's reply code is a signed number: a negative one is a value.
    Child negative({BuildPath("vudazur-backend"), "--code", "-1"});
    EXPECT_EQ(negative.Wait(10s), 2);
    EXPECT_EQ(FirstLine(negative.Stderr()), "vudazur-backend: --sections FILE is required");
}

// --home names a folder that exists: a mistyped folder is refused, never created.
TEST(Options, HomeMustBeAnExistingFolder)
{
    TempDir runtime, dir;
    const std::string missing = dir / "no-such-folder";
    const std::string file = dir / "a-file";
    WriteFile(file, "x");
    WriteFile(dir / "sections.json", "{}");
    struct Case {
        std::string program;
        std::vector<std::string> rest;  // after --home DIR
    };
    const std::vector<Case> cases = {
        {kWindowProgram, {}},
        {kServiceProgram, {}},
        {"vudazur-send", {"--print", "4002"}},
        {"vudazur-backend", {"--port", "0", "--sections", dir / "sections.json"}},
    };
    for (const Case& c : cases) {
        for (const std::string& home : {missing, file}) {
            std::vector<std::string> argv = {BuildPath(c.program)};
            if (c.program == kWindowProgram || c.program == kServiceProgram)
                argv = TerminalArgs(c.program, runtime);
            argv.insert(argv.end(), {"--home", home});
            argv.insert(argv.end(), c.rest.begin(), c.rest.end());
            Child p(argv, TerminalEnv(runtime));
            EXPECT_EQ(p.Wait(10s), 2) << c.program << " " << home;
            EXPECT_EQ(FirstLine(p.Stderr()).rfind(c.program + ": --home " + home + ": ", 0), 0u)
                << c.program << ": " << p.Stderr();
            EXPECT_FALSE(vztest::FileExists(missing)) << c.program << " created it";
        }
    }
}

// Every program's --help names its files, its environment and its exit codes, and only
// what holds for that program.
TEST(Options, HelpListsFilesEnvironmentAndExitStatus)
{
    struct Case {
        std::string program;
        std::vector<std::string> has;
        std::vector<std::string> hasNot;
    };
    const std::vector<Case> cases = {
        {kWindowProgram,
         {"Usage: VuDazurUzorav", "--list-devices", "Vudazuruzorav.ini", "message.key", "sound_files.json",
          "qmVoiceSrv.log", "$XDG_DATA_HOME/vudazuruzorav", "~/.local/share/vudazuruzorav", "DISPLAY",
          "SDL_AUDIODRIVER", "SDL_DISKAUDIOFILE", "VUDAZUR_TRACE", "quit from the tray menu"},
         {"/var/lib/vudazuruzorav"}},
        {kServiceProgram,
         {"Usage: vudazuruzoravd", "--list-devices", "Vudazuruzorav.ini", "message.key", "/var/lib/vudazuruzorav",
          "SDL_AUDIODRIVER", "SDL_DISKAUDIOFILE", "VUDAZUR_TRACE"},
         {"DISPLAY", "XDG_DATA_HOME", "tray"}},
        {"vudazur-send", {"message.key", "LC_CTYPE"}, {"SDL_AUDIODRIVER"}},
        {"vudazur-backend", {"message.key", "--sections FILE"}, {"SDL_AUDIODRIVER"}},
        {"vudazur-logcat", {"-n N", "--since TIME", "/var/lib/vudazuruzorav/qmVoiceSrv.log", "TZ"}, {}},
    };
    for (const Case& c : cases) {
        Child p({BuildPath(c.program), "--help"});
        EXPECT_EQ(p.Wait(10s), 0) << c.program;
        const std::string text = p.Stdout();
        for (const char* section : {"\nFILES\n", "\nENVIRONMENT\n", "\nEXIT STATUS\n"})
            EXPECT_TRUE(Has(text, section)) << c.program << " lacks" << section << text;
        for (const std::string& s : c.has)
            EXPECT_TRUE(Has(text, s)) << c.program << " lacks " << s << "\n" << text;
        for (const std::string& s : c.hasNot)
            EXPECT_FALSE(Has(text, s)) << c.program << " names " << s << "\n" << text;
    }
}

// The installed programs' default folder, as a table.
TEST(Options, DefaultProgramFolder)
{
    struct Case {
        std::string exeDir;
        ProgramKind kind;
        std::string xdgDataHome;
        std::string home;
        std::string folder;
    };
    const std::vector<Case> cases = {
        // A build tree or an unpacked copy: the executable's own folder, whatever the kind.
        {"/work/build/", ProgramKind::Service, "", "/root", "/work/build/"},
        {"/work/build", ProgramKind::Window, "/x", "/root", "/work/build/"},
        {"/usr/bin/", ProgramKind::Other, "", "/root", "/usr/bin/"},
        {"/usr/local/sbin/", ProgramKind::Service, "", "/root", "/usr/local/sbin/"},
        {"/usr/bin/x/", ProgramKind::Service, "", "/root", "/usr/bin/x/"},
        {"/opt/usr/bin/", ProgramKind::Service, "", "/root", "/opt/usr/bin/"},
        // Installed in a system directory.
        {"/usr/bin/", ProgramKind::Service, "", "/root", "/var/lib/vudazuruzorav/"},
        {"/usr/bin", ProgramKind::Service, "/x", "", "/var/lib/vudazuruzorav/"},
        {"/usr/sbin/", ProgramKind::Service, "", "", "/var/lib/vudazuruzorav/"},
        {"/bin/", ProgramKind::Service, "", "", "/var/lib/vudazuruzorav/"},
        {"/sbin/", ProgramKind::Service, "", "", "/var/lib/vudazuruzorav/"},
        {"/usr/local/bin/", ProgramKind::Service, "", "", "/var/lib/vudazuruzorav/"},
        {"/usr/bin/", ProgramKind::Window, "/home/op/data", "/home/op", "/home/op/data/vudazuruzorav/"},
        {"/usr/bin/", ProgramKind::Window, "/home/op/data/", "/home/op", "/home/op/data/vudazuruzorav/"},
        {"/usr/local/bin/", ProgramKind::Window, "", "/home/op", "/home/op/.local/share/vudazuruzorav/"},
        {"/usr/bin/", ProgramKind::Window, "", "/home/op/", "/home/op/.local/share/vudazuruzorav/"},
        // A relative XDG_DATA_HOME is not used (the XDG rule).
        {"/usr/bin/", ProgramKind::Window, "data", "/home/op", "/home/op/.local/share/vudazuruzorav/"},
        // Nothing to go by.
        {"/usr/bin/", ProgramKind::Window, "", "", ""},
        {"", ProgramKind::Service, "", "/root", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DefaultProgramFolder(c.exeDir, c.kind, c.xdgDataHome, c.home), c.folder)
            << c.exeDir << " kind " << static_cast<int>(c.kind) << " xdg '" << c.xdgDataHome << "' home '"
            << c.home << "'";
}

namespace {

// Runs `argv` with the build folder mounted on /usr/local/bin and `varLib` on /var/lib, in a
// mount namespace of its own, so that the programs run as installed ones; nullptr when this
// machine cannot make one (not root, no unshare).
std::unique_ptr<Child> RunInstalled(const std::string& varLib, const std::vector<std::string>& argv,
                                    const std::vector<std::string>& env)
{
    static const bool possible = [] {
        if (::access("/usr/bin/unshare", X_OK) != 0 || ::access("/usr/local/bin", F_OK) != 0)
            return false;
        Child probe({"/usr/bin/unshare", "-m", "/bin/sh", "-c", "mount -t tmpfs none /usr/local/bin"});
        return probe.Wait(10s) == 0;
    }();
    if (!possible)
        return nullptr;
    std::vector<std::string> full = {"/usr/bin/unshare", "-m", "/bin/sh", "-c",
                                     "mount --bind \"$0\" /usr/local/bin && mount --bind \"$1\" /var/lib && "
                                     "shift && exec \"$@\"",
                                     VZ_BUILD_DIR, varLib};
    full.insert(full.end(), argv.begin(), argv.end());
    return std::make_unique<Child>(full, env);
}

}  // namespace

// A program installed in a system directory keeps its files in its default folder: the
// service program in /var/lib/vudazuruzorav, the window program in
// $XDG_DATA_HOME/vudazuruzorav (~/.local/share/vudazuruzorav); --home decides over both;
// vudazur-logcat reads the service's log and vudazur-send its key by default.
TEST(Options, InstalledProgramsUseTheirDefaultFolder)
{
    TempDir varLib, data, user, home;
    ::mkdir((varLib / "vudazuruzorav").c_str(), 0750);
    ::mkdir((user / ".local").c_str(), 0755);
    ::mkdir((user / ".local/share").c_str(), 0755);
    ::mkdir((user / ".local/share/vudazuruzorav").c_str(), 0755);
    ::mkdir((data / "vudazuruzorav").c_str(), 0755);
    // Each folder names another loudspeaker, so the listing tells which folder was read.
    WriteSettings(varLib / "vudazuruzorav/", "Service Folder Speaker");
    WriteSettings(data / "vudazuruzorav/", "Data Home Speaker");
    WriteSettings(user / ".local/share/vudazuruzorav/", "Home Folder Speaker");
    WriteSettings(home.path(), kDummyDevice);
    WriteFile(varLib / "vudazuruzorav/qmVoiceSrv.log", "service log line\r\n");
    WriteFile(varLib / "vudazuruzorav/message.key", vztest::kTestKeyFile);
    // vudazur-send enciphers with the service folder's key: the same wire text as with that
    // key named.
    Child keyed({BuildPath("vudazur-send"), "--key-file", varLib / "vudazuruzorav/message.key", "--print", "4001",
                 "role=1"});
    ASSERT_EQ(keyed.Wait(10s), 0) << keyed.Stderr();
    ASSERT_EQ(keyed.Stdout().rfind("{\"info\":\"", 0), 0u) << keyed.Stdout();

    struct Case {
        std::string program;
        std::vector<std::string> args;
        std::vector<std::string> env;
        int code;
        std::string out;
    };
    const std::string svc = "/usr/local/bin/vudazuruzoravd", win = "/usr/local/bin/VuDazurUzorav";
    const std::vector<Case> cases = {
        {svc, {"--list-devices"}, {}, 1, "Service Folder Speaker"},
        {svc, {"--list-devices", "--home", home.path()}, {}, 0, std::string("* ") + kDummyDevice},
        {win, {"--list-devices"}, {"XDG_DATA_HOME=" + data.path(), "HOME=" + user.path()}, 1, "Data Home Speaker"},
        {win, {"--list-devices"}, {"XDG_DATA_HOME=", "HOME=" + user.path()}, 1, "Home Folder Speaker"},
        {win, {"--list-devices", "--home", home.path()}, {"XDG_DATA_HOME=" + data.path()}, 0,
         std::string("* ") + kDummyDevice},
        {"/usr/local/bin/vudazur-logcat", {}, {}, 0, "service log line\n"},
        {"/usr/local/bin/vudazur-send", {"--print", "4001", "role=1"}, {}, 0, keyed.Stdout()},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv = {c.program};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        std::vector<std::string> env = {"SDL_AUDIODRIVER=dummy", "VUDAZUR_TRACE="};
        env.insert(env.end(), c.env.begin(), c.env.end());
        auto p = RunInstalled(varLib.path(), argv, env);
        if (!p)
            GTEST_SKIP() << "no mount namespace on this machine";
        EXPECT_EQ(p->Wait(15s), c.code) << c.program << " " << p->Stderr();
        EXPECT_TRUE(Has(p->Stdout(), c.out)) << c.program << ": " << p->Stdout() << p->Stderr();
    }
    // Listing the loudspeakers writes no log.
    EXPECT_FALSE(vztest::FileExists(user / ".local/share/vudazuruzorav/qmVoiceSrv.log"));
    EXPECT_FALSE(vztest::FileExists(home / "qmVoiceSrv.log"));
}

// --list-devices with the one device of SDL's dummy driver: the saved loudspeaker marked,
// matched as the window matches it (letter case aside); a saved one that is not present
// said on the last line with exit code 1; no lock, no log.
TEST(Options, ListDevicesMarksTheSavedLoudspeaker)
{
    struct Case {
        std::string scname;
        int code;
        std::string out;  // the whole standard output
    };
    const std::string line = std::string("  ") + kDummyDevice + "\n";
    const std::vector<Case> cases = {
        {kDummyDevice, 0, std::string("* ") + kDummyDevice + "\n"},
        {"SYSTEM audio output DEVICE", 0, std::string("* ") + kDummyDevice + "\n"},
        {"", 0, line + "no loudspeaker saved in "},
        {"USB Speaker", 1, line + "the saved loudspeaker \"USB Speaker\" is not present"},
    };
    for (const char* program : {kWindowProgram, kServiceProgram}) {
        for (const Case& c : cases) {
            TempDir home, runtime;
            WriteSettings(home.path(), c.scname);
            // A lock folder that does not exist: a program that took the lock would fail.
            Child p({BuildPath(program), "--home", home.path(), "--lock-dir", runtime / "none", "--list-devices"},
                    TerminalEnv(runtime));
            EXPECT_EQ(p.Wait(15s), c.code) << program << " " << c.scname << ": " << p.Stderr();
            EXPECT_EQ(p.Stdout().rfind(c.out, 0), 0u) << program << " " << c.scname << ": " << p.Stdout();
            EXPECT_FALSE(vztest::FileExists(home / "qmVoiceSrv.log")) << program;
        }
    }
}

namespace {

const char kPulseAudio[] = "/usr/bin/pulseaudio";
const char kPactl[] = "/usr/bin/pactl";

// A private PulseAudio server with two null sinks, as the playback tests run it.
class ListDevicesPulse : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (::access(kPulseAudio, X_OK) != 0 || ::access(kPactl, X_OK) != 0)
            return;
        runtime_ = std::make_unique<TempDir>();
        ::chmod(runtime_->path().c_str(), 0700);
        Child daemon({kPulseAudio, "-D", "-n", "--exit-idle-time=-1", "--system=false",
                      "--load=module-native-protocol-unix", "--log-target=file:" + (*runtime_ / "pulse.log")},
                     Env());
        if (daemon.Wait(15s) != 0 || !vztest::WaitFor([] { return Pactl({"info"}); }, 10s) ||
            !Pactl({"load-module", "module-null-sink", "sink_name=hall",
                    "sink_properties=device.description=Hall_Speakers"}) ||
            !Pactl({"load-module", "module-null-sink", "sink_name=w3",
                    "sink_properties=\"device.description='Window 3 Speaker'\""})) {
            TearDownTestSuite();
            return;
        }
        running_ = true;
    }

    static void TearDownTestSuite()
    {
        if (!runtime_)
            return;
        const std::string pid = vztest::ReadFile(*runtime_ / "pulse/pid");
        const pid_t p = static_cast<pid_t>(std::atol(pid.c_str()));
        if (p > 0) {
            ::kill(p, SIGTERM);
            vztest::WaitFor([p] { return ::kill(p, 0) != 0; }, 5s);
        }
        runtime_.reset();
        running_ = false;
    }

    void SetUp() override
    {
        if (!running_)
            GTEST_SKIP() << "no PulseAudio server available";
    }

    static std::vector<std::string> Env()
    {
        return {"XDG_RUNTIME_DIR=" + runtime_->path(), "PULSE_SERVER=unix:" + (*runtime_ / "pulse/native"),
                "SDL_AUDIODRIVER=pulseaudio", "VUDAZUR_TRACE="};
    }

    static bool Pactl(std::vector<std::string> args)
    {
        args.insert(args.begin(), kPactl);
        Child c(args, Env());
        return c.Wait(10s) == 0;
    }

    static std::unique_ptr<TempDir> runtime_;
    static bool running_;
};

std::unique_ptr<TempDir> ListDevicesPulse::runtime_;
bool ListDevicesPulse::running_ = false;

}  // namespace

// The sound server's sinks by their descriptions, as the window lists them: the saved one
// marked; an unplugged one (the site's USB loudspeaker) reported with exit code 1.
TEST_F(ListDevicesPulse, MarksTheSavedSinkAndReportsAMissingOne)
{
    struct Case {
        std::string scname;
        int code;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {"Window 3 Speaker", 0, {"* Window 3 Speaker\n", "  Hall_Speakers\n"}},
        {"hall_speakers", 0, {"  Window 3 Speaker\n", "* Hall_Speakers\n"}},
        {"USB Speaker", 1,
         {"  Window 3 Speaker\n", "  Hall_Speakers\n", "\nthe saved loudspeaker \"USB Speaker\" is not present"}},
    };
    for (const Case& c : cases) {
        TempDir home;
        WriteSettings(home.path(), c.scname);
        Child p({BuildPath(kServiceProgram), "--home", home.path(), "--list-devices"}, Env());
        EXPECT_EQ(p.Wait(15s), c.code) << c.scname << ": " << p.Stderr();
        for (const std::string& l : c.lines)
            EXPECT_TRUE(Has(p.Stdout(), l)) << c.scname << " lacks " << l << ": " << p.Stdout();
        EXPECT_FALSE(vztest::FileExists(home / "qmVoiceSrv.log"));
    }
}
