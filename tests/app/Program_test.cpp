// The program as a whole: single instance, options, signals and the ordered teardown; the
// lock and the control socket beside other local users.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <csignal>
#include <cstdio>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "TestSupport.h"

using namespace std::chrono_literals;
using vztest::BuildPath;
using vztest::Child;
using vztest::ReadLogLines;
using vztest::LogHas;
using vztest::TempDir;

namespace {

// A terminal home, a private runtime folder and a lock folder of its own (by default the
// runtime folder; copies that should meet share one).
struct Terminal {
    TempDir home;
    TempDir runtime;
    // Members are built in the order they are declared, so runtime exists before its path is
    // copied here. A test that wants copies to meet sets lockDir before it calls Args().
    std::string lockDir = runtime.path();
    std::vector<std::string> Env() const
    {
        // The empty VUDAZUR_TRACE keeps a value from the tester's own shell out of the run, and
        // the dummy driver makes the copy independent of a sound card.
        return {"XDG_RUNTIME_DIR=" + runtime.path(), "SDL_AUDIODRIVER=dummy", "VUDAZUR_TRACE="};
    }
    // Three new free ports are picked on every call, so two copies started from one Terminal do
    // not clash over a port: what they share is the home and the lock folder. The extra options go
    // last, where a repeated option would win over the one given here.
    std::vector<std::string> Args(std::vector<std::string> extra = {}) const
    {
        std::vector<std::string> a = {BuildPath("VuDazurUzorav"), "--headless", "--home", home.path(),
                                      "--tcp-port", std::to_string(vztest::FreePort()),
                                      "--http-port", std::to_string(vztest::FreePort()),
                                      "--backend-port", std::to_string(vztest::FreePort()),
                                      "--lock-dir", lockDir};
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    }
    std::string Log() const { return home / "qmVoiceSrv.log"; }
};

// The lock file and the control socket lie side by side in the lock folder. Tests append these
// names to a folder path that already ends in a slash.
const char kLockName[] = "{05FB1683-A55A-41BE-BCCE-F78941B52998}.lock";
const char kSocketName[] = "{05FB1683-A55A-41BE-BCCE-F78941B52998}.sock";

// One request line to a running copy's control socket; its reply line, or "" when the
// socket does not answer.
std::string AskRunningCopy(const std::string& socketPath, const std::string& request)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // snprintf keeps the path inside the fixed sun_path array and ends it with a zero byte; a
    // longer path would be cut and then name another file.
    std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", socketPath.c_str());
    // Each recv gives up after five seconds, so a copy that accepts the connection but stays
    // silent cannot hang the test.
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    std::string reply;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
        vztest::SendAll(fd, request + "\n")) {
        // The reply is read byte by byte up to the newline, which is dropped: "no window\n" comes
        // back as "no window". If the peer closes or the timeout strikes before the newline, what
        // has arrived so far is returned.
        char c = 0;
        while (::recv(fd, &c, 1, 0) == 1 && c != '\n')
            reply.push_back(c);
    }
    ::close(fd);
    return reply;
}

// Runs a command as user nobody (group nogroup): with the supplementary `groups` ("" for none).
std::vector<std::string> AsNobody(const std::string& groups, std::vector<std::string> command)
{
    // setpriv replaces itself with the command, so the pid of the Child that runs this list is the
    // pid of the command itself. Tests compare that pid with the one the program reports.
    std::vector<std::string> args = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534"};
    // Changing the user and group ids leaves the supplementary groups as they were. Without one of
    // these options the command would keep root's groups and might get into folders that nobody
    // may not enter.
    args.push_back(groups.empty() ? "--clear-groups" : "--groups=" + groups);
    args.insert(args.end(), command.begin(), command.end());
    return args;
}

// Root is needed to take on another user id and to give folders away with chown; setpriv makes the
// switch, and python3 plays the other user's part in the lock and socket tests.
bool CanBeAnotherUser()
{
    return ::geteuid() == 0 && ::access("/usr/bin/setpriv", X_OK) == 0 && ::access("/usr/bin/python3", X_OK) == 0;
}

// Replaces every "{pid}" of `text` with `pid`.
std::string WithPid(std::string text, pid_t pid)
{
    // The search starts again from the front after each replacement and ends because digits cannot
    // form a new "{pid}". With pid 4321, "kill {pid}" becomes "kill 4321"; 5 is the length of the
    // placeholder.
    for (size_t at; (at = text.find("{pid}")) != std::string::npos;)
        text.replace(at, 5, std::to_string(pid));
    return text;
}

// Index of the first line that contains the text, or npos when there is none. npos is the largest
// size_t, so a caller that compares positions must rule it out first: a missing last line would
// otherwise pass as coming after the others.
size_t LineOf(const std::vector<std::string>& lines, const std::string& text)
{
    for (size_t i = 0; i < lines.size(); ++i)
        if (lines[i].find(text) != std::string::npos)
            return i;
    return std::string::npos;
}

}  // namespace

// The first copy must be fully up before either half of the test means anything: the second copy
// needs a lock that is already held, and the teardown needs threads that have started. The two log
// lines waited for show that.
TEST(Program, SecondCopyExitsAtOnceAndSigtermTearsDownInOrder)
{
    Terminal t;
    Child first(t.Args(), t.Env());
    ASSERT_TRUE(vztest::WaitFor([&] { return LogHas(t.Log(), "ServerCfg ip empty!"); }, 10s));
    ASSERT_TRUE(vztest::WaitFor([&] { return LogHas(t.Log(), "[HttpServer::_ServerThread] st!"); }, 10s));

    // Same home and lock folder as the first copy but other ports, so a port in use cannot be what
    // ends it.
    Child second(t.Args({"--trace"}), t.Env());
    EXPECT_EQ(second.Wait(5s), 0);
    EXPECT_NE(second.Stderr().find("alread start!"), std::string::npos) << second.Stderr();
    // The blank after the number matters: without it, pid 12 would also match a line of pid 123.
    EXPECT_FALSE(LogHas(t.Log(), "PID=" + std::to_string(second.pid()) + " "));  // the second copy logs nothing

    // Wait allows five seconds so that a slow exit is still seen as an exit; the separate check
    // below holds the whole teardown to one second.
    const auto t0 = std::chrono::steady_clock::now();
    first.Signal(SIGTERM);
    EXPECT_EQ(first.Wait(5s), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);

    // The threads end in the teardown order: HTTP server, TCP server, pull worker, player.
    const auto lines = ReadLogLines(t.Log());
    const size_t http = LineOf(lines, "[HttpServer::_ServerThread] ed:");
    const size_t tcp = LineOf(lines, "[SocketServer::_ServerThread] ed:");
    const size_t msg = LineOf(lines, "[VoiceConfig::_StartMsgThread] ed:");
    const size_t player = LineOf(lines, "[VoicePlayer::_StartTaskThread] ed:");
    ASSERT_NE(http, std::string::npos);
    ASSERT_NE(tcp, std::string::npos);
    ASSERT_NE(msg, std::string::npos);
    ASSERT_NE(player, std::string::npos);
    // The positions are line numbers in one shared log, so a smaller one means that thread wrote
    // its end line earlier.
    EXPECT_LT(http, tcp);
    EXPECT_LT(tcp, msg);
    EXPECT_LT(msg, player);
}

// These runs give neither a home nor a lock folder, because each is expected to end while the
// command line is being handled: with 0 after printing what was asked for, with 2 when an option
// is refused.
TEST(Program, OptionsAndBadInput)
{
    Terminal t;
    {
        Child c({BuildPath("VuDazurUzorav"), "--version"}, t.Env());
        EXPECT_EQ(c.Wait(5s), 0);
        EXPECT_EQ(c.Stdout(), "2.0.0.2\n");
    }
    {
        Child c({BuildPath("VuDazurUzorav"), "--no-such-option"}, t.Env());
        EXPECT_EQ(c.Wait(5s), 2);
        EXPECT_NE(c.Stderr().find("unknown option"), std::string::npos);
    }
    {
        // A well-formed number that is out of range: TCP ports end at 65535.
        Child c({BuildPath("VuDazurUzorav"), "--tcp-port", "99999"}, t.Env());
        EXPECT_EQ(c.Wait(5s), 2);
    }
    {
        Child c({BuildPath("VuDazurUzorav"), "--help"}, t.Env());
        EXPECT_EQ(c.Wait(5s), 0);
        EXPECT_NE(c.Stdout().find("--home"), std::string::npos);
    }
}

TEST(Program, ReadOnlyHomeRunsWithoutLog)
{
    // Root ignores folder permissions, so the log path is taken by a folder instead: the
    // log cannot be created, as in a read-only program folder.
    Terminal t;
    ::mkdir((t.home / "qmVoiceSrv.log").c_str(), 0755);
    vztest::WriteFile(t.home / "Vudazuruzorav.ini", "[param]\nbgip=127.0.0.1\n");
    Child c(t.Args({"--trace"}), t.Env());
    // There is no log to watch for a start line, so the test waits a fixed time and then checks
    // that the program has not given up.
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(c.Running());
    // SIGINT must lead to the same exit code 0 as SIGTERM does in the other tests.
    c.Signal(SIGINT);
    EXPECT_EQ(c.Wait(5s), 0);
}

TEST(Program, OneCopyPerMachineWhateverTheEnvironmentOrTheUser)
{
    // The machine-wide lock folder, shared by every user as /run/lock is.
    TempDir lock;
    ::chmod(lock.path().c_str(), 01777);
    Terminal first;
    first.lockDir = lock.path();
    Child running(first.Args(), first.Env());
    ASSERT_TRUE(vztest::WaitFor([&] { return LogHas(first.Log(), "[HttpServer::_ServerThread] st!"); }, 20s));
    // The second copy must report the pid of the copy that really runs, so the expected text is
    // built from the running child, not from a fixed string.
    const std::string named = "already running (pid " + std::to_string(running.pid()) + ", user root)";

    struct Case {
        const char* what;
        std::vector<std::string> env;       // beside the second copy's own runtime folder
        std::vector<std::string> asUser;    // a command that runs the second copy as another user
    };
    const std::vector<Case> cases = {
        {"another runtime folder and home", {}, {}},
        {"no runtime folder, as from a service or a cron job", {"XDG_RUNTIME_DIR="}, {}},
        {"another user", {}, {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Just this case is passed over without root or setpriv; the others still run, which is
        // why the loop goes on instead of skipping the whole test.
        if (!c.asUser.empty() && (::geteuid() != 0 || ::access(c.asUser[0].c_str(), X_OK) != 0)) {
            std::printf("skipped without root and setpriv: %s\n", c.what);
            continue;
        }
        // A new home and runtime folder for each case leave the lock folder as the one thing
        // shared with the running copy, so it alone must stop the second one.
        Terminal other;
        other.lockDir = lock.path();
        std::vector<std::string> env = other.Env();
        env.push_back("HOME=" + other.home.path());
        env.insert(env.end(), c.env.begin(), c.env.end());
        // The command that switches the user comes first and the program with its options follows
        // as its arguments. For a case without such a command the list starts with the program
        // itself.
        std::vector<std::string> args = c.asUser;
        const std::vector<std::string> own = other.Args({"--trace"});
        args.insert(args.end(), own.begin(), own.end());
        Child second(args, env);
        EXPECT_EQ(second.Wait(10s), 0);
        EXPECT_NE(second.Stderr().find("alread start!"), std::string::npos) << second.Stderr();
        EXPECT_NE(second.Stderr().find(named), std::string::npos) << second.Stderr();
        EXPECT_FALSE(vztest::FileExists(other.Log())) << "the second copy logs nothing";
    }
    // The refused launches must leave the first copy undisturbed and still able to end normally.
    EXPECT_TRUE(running.Running());
    running.Signal(SIGTERM);
    EXPECT_EQ(running.Wait(10s), 0);
}

TEST(Program, ALockThatCannotBeTakenEndsTheProgramWithCodeOne)
{
    struct Case {
        const char* what;
        // Puts the obstacle into the Terminal's own temporary folders and returns the path to use
        // as lock folder, so it has to run once the Terminal exists and before Args() reads
        // lockDir.
        std::function<std::string(const Terminal&)> prepare;  // the lock folder
    };
    const std::vector<Case> cases = {
        {"lock folder missing", [](const Terminal& t) { return t.home / "missing/"; }},
        {"lock folder is a file",
         [](const Terminal& t) {
             vztest::WriteFile(t.runtime / "file", "");
             return t.runtime / "file";
         }},
        {"lock file is a folder",
         [](const Terminal& t) {
             ::mkdir((t.runtime / kLockName).c_str(), 0755);
             return t.runtime.path();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Terminal t;
        t.lockDir = c.prepare(t);
        Child copy(t.Args(), t.Env());
        // Code 1 sets this failure apart from the 0 of a launch that finds a terminal already
        // running and from the 2 of a bad command line.
        EXPECT_EQ(copy.Wait(10s), 1);
        EXPECT_NE(copy.Stderr().find("cannot take the single-instance lock"), std::string::npos) << copy.Stderr();
        EXPECT_NE(copy.Stderr().find(kLockName), std::string::npos) << copy.Stderr();
        EXPECT_FALSE(vztest::FileExists(t.Log())) << "nothing else starts";
    }
}

TEST(Program, HeadlessCopyAnswersOnItsControlSocketThatItHasNoWindow)
{
    Terminal t;
    const std::string socketPath = t.lockDir + kSocketName;
    // A socket left behind by a copy that was killed does not stand in the new copy's way.
    {
        Child killed(t.Args(), t.Env());
        ASSERT_TRUE(vztest::WaitFor([&] { return vztest::FileExists(socketPath); }, 20s));
        // SIGKILL cannot be caught, so the copy gets no chance to remove its socket as it would in
        // an ordered teardown.
        killed.Signal(SIGKILL);
        killed.Wait(10s);
    }
    // Without a leftover socket the rest would prove nothing. The killed copy's log is then
    // deleted, since its start line would satisfy the next wait before the new copy is up.
    ASSERT_TRUE(vztest::FileExists(socketPath));
    ::unlink(t.Log().c_str());

    Child running(t.Args(), t.Env());
    ASSERT_TRUE(vztest::WaitFor([&] { return LogHas(t.Log(), "[HttpServer::_ServerThread] st!"); }, 20s));
    // Asked repeatedly, because the log line waited for above speaks of the HTTP server and does
    // not show that the control socket answers yet.
    EXPECT_TRUE(vztest::WaitFor([&] { return AskRunningCopy(socketPath, "show") == "no window"; }, 10s));
    EXPECT_EQ(AskRunningCopy(socketPath, "dance"), "unknown request");

    // A launch with a window, by the same user: it asks the running copy to show its window,
    // hears there is none, and says who runs.
    std::vector<std::string> args = t.Args({"--trace"});
    // Args() always puts --headless in the list, so find has a hit and erase gets a valid
    // position.
    args.erase(std::find(args.begin(), args.end(), "--headless"));
    std::vector<std::string> env = t.Env();
    // With no display named, the launch could not open a window of its own; it still has to end
    // with 0 because a copy is already running.
    env.push_back("DISPLAY=");
    env.push_back("WAYLAND_DISPLAY=");
    env.push_back("QT_QPA_PLATFORM=");
    Child second(args, env);
    EXPECT_EQ(second.Wait(10s), 0);
    EXPECT_NE(second.Stderr().find("alread start!"), std::string::npos) << second.Stderr();
    EXPECT_NE(second.Stderr().find("already running (pid " + std::to_string(running.pid()) + ", user root)"),
              std::string::npos)
        << second.Stderr();

    running.Signal(SIGTERM);
    EXPECT_EQ(running.Wait(10s), 0);
    EXPECT_FALSE(vztest::FileExists(socketPath)) << "the socket goes with its copy";
}

// Every case lets nobody prepare the lock path first and then starts a terminal as the test's
// user. A lock held by a user whom the folder's group admits counts as a running terminal (code
// 0); a squatted or linked lock is an error (code 1) with a message that says what is in the way.
TEST(Program, ALockThatAnotherUserPlantedOrHoldsIsNoTerminal)
{
    if (!CanBeAnotherUser())
        GTEST_SKIP() << "needs root, setpriv and /usr/bin/python3 to be another user";
    // A group of no name: the group of a lock folder that only root and it may write, as
    // /run/vudazuruzorav is the group vudazuruzorav's.
    constexpr gid_t kGroup = 64123;
    // Takes the lock as nobody and keeps it; the file's line names pid 1 and root.
    const std::string holdLock =
        "import fcntl, sys, time\n"
        "f = open(sys.argv[1], 'a'); f.write('1 0\\n'); f.flush()\n"
        "fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB); print('held', flush=True); time.sleep(60)\n";
    struct Case {
        const char* what;
        mode_t folderMode;
        gid_t folderGroup;
        std::string groups;  // nobody's supplementary groups
        // What nobody does in the lock folder: keeps running (holding the lock) or ends.
        std::function<std::vector<std::string>(const std::string& folder, const std::string& lock)> plant;
        bool holds;
        int code;                        // the terminal's exit code
        std::vector<std::string> said;   // on its standard error; {pid}: the holder
    };
    const std::vector<Case> cases = {
        {"squatted: another user created and locked it first", 01777, 0, "",
         [&](const std::string&, const std::string& lock) {
             // Mode 'a' creates the file if need be. LOCK_NB makes a failed lock raise an error,
             // so "held" is printed only once the lock is taken. The expected message names this
             // process and nobody, so the "1 0" written into the file must not be believed.
             return std::vector<std::string>{"/usr/bin/python3", "-c", holdLock, lock};
         },
         true, 1, {"is held by pid {pid}, user nobody, which is not a terminal of this machine", "kill {pid}"}},
        {"held by a member of the folder's group", 02770, kGroup, std::to_string(kGroup),
         [&](const std::string&, const std::string& lock) {
             // The same holder as in the squatted case, but here the folder is closed to everyone
             // except root and the group, and nobody belongs to that group. That difference turns
             // code 1 into code 0.
             return std::vector<std::string>{"/usr/bin/python3", "-c", holdLock, lock};
         },
         true, 0, {"already running (pid {pid}, user nobody)"}},
        {"a symbolic link put in its place", 01777, 0, "",
         [](const std::string& folder, const std::string& lock) {
             // The target "elsewhere" is not created, so the link points at nothing; the terminal
             // must report the link itself.
             return std::vector<std::string>{"/bin/ln", "-s", folder + "elsewhere", lock};
         },
         false, 1, {"is a symbolic link (to ", "owner nobody", "rm "}},
        {"a hard link to another file", 01777, 0, "",
         [](const std::string& folder, const std::string& lock) {
             // The file then has two names, "kept" and the lock's, which is the count the message
             // must give.
             return std::vector<std::string>{"/bin/sh", "-c",
                                             "echo kept > " + folder + "kept && ln " + folder + "kept " + lock};
         },
         false, 1, {"is a hard link (2 names, owner nobody)", "rm "}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir folder;
        ASSERT_EQ(::chown(folder.path().c_str(), 0, c.folderGroup), 0);
        ASSERT_EQ(::chmod(folder.path().c_str(), c.folderMode), 0);
        const std::string lock = folder / kLockName;
        Child other(AsNobody(c.groups, c.plant(folder.path(), lock)));
        // A holder has to be waited for until it says it has the lock, or the terminal could get
        // there first. A planter that merely leaves a link behind must have ended successfully.
        if (c.holds)
            ASSERT_TRUE(vztest::WaitFor([&] { return other.Stdout() == "held\n"; }, 10s)) << other.Stderr();
        else
            ASSERT_EQ(other.Wait(10s), 0) << other.Stderr();

        Terminal t;
        t.lockDir = folder.path();
        Child copy(t.Args(), t.Env());
        EXPECT_EQ(copy.Wait(10s), c.code);
        for (const std::string& text : c.said)
            EXPECT_NE(copy.Stderr().find(WithPid(text, other.pid())), std::string::npos) << copy.Stderr();
        EXPECT_FALSE(vztest::FileExists(t.Log())) << "nothing else starts";
        // Present in the hard link case alone. Writing to the lock would change this file too, as
        // both names share one content.
        if (vztest::FileExists(folder / "kept")) {
            EXPECT_EQ(vztest::ReadFile(folder / "kept"), "kept\n") << "the linked file is left as it was";
        }
    }
}

// The same user, nobody, is tried against a folder of root and the group, with membership and
// folder mode varied. Not being a member gives a single explaining line and code 0; a member shut
// out by mode 02700 gets code 1; a member under 02770 gets a running terminal.
TEST(Program, InAFolderOfTheTerminalsGroupOnlyItsMembersRunATerminal)
{
    if (!CanBeAnotherUser())
        GTEST_SKIP() << "needs root, setpriv and /usr/bin/python3 to be another user";
    constexpr gid_t kGroup = 64123;
    const std::string group = std::to_string(kGroup);
    struct Case {
        const char* what;
        std::string groups;  // nobody's supplementary groups
        mode_t folderMode;
        int code;            // -1: it runs
        std::vector<std::string> said;
    };
    const std::vector<Case> cases = {
        {"a user outside the group: one line and a quiet exit", "", 02770, 0,
         {"user nobody may not run the terminal on this machine", "adduser nobody " + group, "logs in again"}},
        {"a member whom the folder's mode shuts out: a failure", group, 02700, 1,
         {"cannot take the single-instance lock", "Permission denied"}},
        {"a member", group, 02770, -1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir folder;
        ASSERT_EQ(::chown(folder.path().c_str(), 0, kGroup), 0);
        ASSERT_EQ(::chmod(folder.path().c_str(), c.folderMode), 0);
        Terminal t;
        t.lockDir = folder.path();
        // The test runs as root, so its temporary folders are root's. Handing these two to nobody
        // lets the copy write its log there; the lock folder stays root's, so access to it depends
        // on the group.
        for (const std::string& own : {t.home.path(), t.runtime.path()})
            ASSERT_EQ(::chown(own.c_str(), 65534, 65534), 0);
        std::vector<std::string> env = t.Env();
        env.push_back("HOME=" + t.home.path());
        Child copy(AsNobody(c.groups, t.Args()), env);
        if (c.code >= 0) {
            EXPECT_EQ(copy.Wait(10s), c.code);
            const std::string err = copy.Stderr();
            for (const std::string& text : c.said)
                EXPECT_NE(err.find(text), std::string::npos) << err;
            // One newline in the whole error output means exactly one line, so nothing else may be
            // printed beside the message.
            EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
            EXPECT_FALSE(vztest::FileExists(t.Log())) << "nothing else starts";
            continue;
        }
        ASSERT_TRUE(vztest::WaitFor([&] { return LogHas(t.Log(), "[HttpServer::_ServerThread] st!"); }, 20s))
            << copy.Stderr();
        struct stat st {};
        ASSERT_EQ(::stat((folder / kSocketName).c_str(), &st), 0);
        // The copy's main group is 65534, so 64123 on the socket comes from the folder: the
        // leading 2 in mode 02770 makes new entries take the folder's group.
        EXPECT_EQ(st.st_gid, kGroup) << "the folder's group goes to the socket";
        // The question comes from the test process, which is root, while the copy runs as nobody:
        // the socket must answer root as well as its own user.
        EXPECT_EQ(AskRunningCopy(folder / kSocketName, "show"), "no window") << "root is served";
        copy.Signal(SIGTERM);
        EXPECT_EQ(copy.Wait(10s), 0);
    }
}

TEST(Program, StatusAnswersBesideAnotherUsersIdleConnectionsButNotFromItsSocket)
{
    if (!CanBeAnotherUser())
        GTEST_SKIP() << "needs root, setpriv and /usr/bin/python3 to be another user";
    // The machine-wide folder every user shares, as /run/lock is.
    TempDir lock;
    ::chmod(lock.path().c_str(), 01777);
    const std::string socketPath = lock / kSocketName;
    // The same command is run twice, first against the planted socket and then against the real
    // terminal, so the different results come from who serves the socket.
    const std::vector<std::string> status = {BuildPath("vudazur-status"), "--lock-dir", lock.path(), "--json"};

    // Another user's socket where the terminal's belongs, answering as a terminal would.
    {
        // The text is printed after listen and flushed at once, since Python holds back output to
        // a pipe; the wait below therefore ends when the socket can take connections.
        Child planted(AsNobody("", {"/usr/bin/python3", "-c",
                                    "import socket, sys\n"
                                    "s = socket.socket(socket.AF_UNIX); s.bind(sys.argv[1]); s.listen(8)\n"
                                    "print('listening', flush=True)\n"
                                    "while True:\n"
                                    "    c, _ = s.accept(); c.recv(256)\n"
                                    "    c.sendall(b'{\"version\": \"9\"}\\n'); c.close()\n",
                                    socketPath}));
        ASSERT_TRUE(vztest::WaitFor([&] { return planted.Stdout() == "listening\n"; }, 10s)) << planted.Stderr();
        Child asked(status);
        EXPECT_EQ(asked.Wait(10s), 1);
        EXPECT_EQ(asked.Stdout(), "") << "its answer is not shown";
        // The pid and user must be those of the process behind the socket, which the status
        // program cannot learn from the reply, as that holds nothing but a version.
        EXPECT_NE(asked.Stderr().find("served by pid " + std::to_string(planted.pid()) + ", user nobody"),
                  std::string::npos)
            << asked.Stderr();
    }

    // The terminal takes its place, and nine idle connections of another user delay the
    // owner's status by nothing.
    Terminal t;
    t.lockDir = lock.path();
    Child running(t.Args(), t.Env());
    ASSERT_TRUE(vztest::WaitFor([&] { return LogHas(t.Log(), "[HttpServer::_ServerThread] st!"); }, 20s));
    // The list keeps all nine sockets open and none sends a request, so a server that handled
    // connections one after the other and waited for each would be stuck. The sleep outlasts the
    // status check.
    Child idle(AsNobody("", {"/usr/bin/python3", "-c",
                             "import socket, sys, time\n"
                             "idle = [socket.socket(socket.AF_UNIX) for _ in range(9)]\n"
                             "for s in idle: s.connect(sys.argv[1])\n"
                             "print('connected', flush=True); time.sleep(60)\n",
                             socketPath}));
    ASSERT_TRUE(vztest::WaitFor([&] { return idle.Stdout() == "connected\n"; }, 10s)) << idle.Stderr();
    const auto t0 = std::chrono::steady_clock::now();
    Child asked(status);
    EXPECT_EQ(asked.Wait(10s), 0) << asked.Stderr();
    // The two seconds include starting the status program, and are well below the ten that Wait
    // would allow.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    EXPECT_NE(asked.Stdout().find("\"version\""), std::string::npos) << asked.Stdout();

    running.Signal(SIGTERM);
    EXPECT_EQ(running.Wait(10s), 0);
}
