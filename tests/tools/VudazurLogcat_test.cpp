/*
 * Runs the built vudazur-logcat as a child process on log files made with ScrambleLine, and checks
 * its output and, for runs that end by themselves, its exit code. Each test works in its own
 * temporary folder. A run without -f is waited for and its output compared afterwards; a run with
 * -f does not end, so its growing output is polled and the program is then stopped with SIGTERM.
 * The codes tell cases apart: 0 for success, 1 for a file that cannot be opened, 2 for wrong
 * arguments.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <ctime>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "TestSupport.h"
#include "shell/log/Log.h"

using namespace std::chrono_literals;
using vztest::BuildPath;
using vztest::Child;
using vztest::TempDir;
using vztest::WriteFile;

TEST(Logcat, PrintsFilesInClearAndPassesOtherLines)
{
    TempDir dir;
    // Scrambled and plain lines are mixed in one file, with different second arguments to
    // ScrambleLine. The output must end lines with "\n" where the file has "\r\n", and keep the
    // blank at the end of a record.
    WriteFile(dir / "a.log", ScrambleLine("[t][info] first ", 0x1234) + "\r\n" + "plain line\r\n" +
                                 ScrambleLine("[t][error] second ", 0x9876) + "\r\n");
    Child c({BuildPath("vudazur-logcat"), dir / "a.log"});
    EXPECT_EQ(c.Wait(5s), 0);
    EXPECT_EQ(c.Stdout(), "[t][info] first \nplain line\n[t][error] second \n");

    Child missing({BuildPath("vudazur-logcat"), dir / "none.log"});
    EXPECT_NE(missing.Wait(5s), 0);
}

TEST(Logcat, FollowsAcrossRotation)
{
    TempDir dir;
    const std::string log = dir / "qmVoiceSrv.log";
    WriteFile(log, ScrambleLine("one", 1) + "\r\n");
    Child c({BuildPath("vudazur-logcat"), "-f", log});
    // Seeing "one" first proves that the program has read the file, so "two" can only come from
    // following it and not from the first read.
    ASSERT_TRUE(vztest::WaitFor([&] { return c.Stdout().find("one\n") != std::string::npos; }, 5s));
    {
        // Appends to the same file; WriteFile would truncate it. fclose flushes the line so that
        // the other process can see it.
        FILE* f = std::fopen(log.c_str(), "ab");
        std::fputs((ScrambleLine("two", 2) + "\r\n").c_str(), f);
        std::fclose(f);
    }
    ASSERT_TRUE(vztest::WaitFor([&] { return c.Stdout().find("two\n") != std::string::npos; }, 5s));
    // The renamed file is still the one the program has open. To print "three" it must notice that
    // the name now leads to a new file.
    std::rename(log.c_str(), (dir / "qmVoiceSrv.1.log").c_str());
    WriteFile(log, ScrambleLine("three", 3) + "\r\n");
    EXPECT_TRUE(vztest::WaitFor([&] { return c.Stdout().find("three\n") != std::string::npos; }, 5s)) << c.Stdout();
    c.Signal(SIGTERM);
    c.Wait(5s);
}

namespace {

// Today's date as the log writes it (local time).
std::string Today()
{
    // Ten characters for the date and the final NUL fit in 16.
    char buf[16];
    const std::time_t now = std::time(nullptr);
    std::tm tm {};
    localtime_r(&now, &tm);
    std::strftime(buf, sizeof(buf), "%Y-%m-%d", &tm);
    return buf;
}

// A record as the terminal writes it, in clear.
std::string Record(const std::string& stamp, const std::string& message)
{
    // The fixed .250 puts each record a quarter of a second after its stamp, so a record stamped
    // 08:00:00 still lies after --since 08:00:00.
    return "[" + stamp + ".250 PID=7 TID=8][info] " + message + " ";
}

}  // namespace

// -n N keeps the last N lines; --since TIME keeps the lines from TIME on, and a line without
// a time stamp goes with the line before it (none before it: left out).
TEST(Logcat, LastLinesAndSince)
{
    TempDir dir;
    const std::string today = Today();
    const std::vector<std::string> clear = {
        "a header line without a time stamp",
        Record("2025-03-01 07:59:59", "a"),
        "continuation of a",
        Record("2025-03-01 08:00:00", "b"),
        "continuation of b",
        Record("2025-03-02 09:30:15", "c"),
        Record(today + " 00:00:01", "d"),
    };
    std::string file;
    uint32_t tick = 0x100;
    // The opening '[' tells a record from a plain line. tick grows before each use, so the first
    // record gets 0x211 and each one a different value.
    for (const std::string& line : clear)  // stamped records scrambled, the others plain
        file += (line[0] == '[' ? ScrambleLine(line, tick += 0x111) : line) + "\r\n";
    WriteFile(dir / "q.log", file);
    // Builds the expected output from indexes into clear, with the "\n" endings the program
    // prints.
    auto lines = [&](std::initializer_list<size_t> which) {
        std::string out;
        for (size_t i : which)
            out += clear[i] + "\n";
        return out;
    };
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    const std::vector<Case> cases = {
        {{"--since", "2025-03-01 08:00"}, lines({3, 4, 5, 6})},
        {{"--since", "2025-03-01 08:00:00"}, lines({3, 4, 5, 6})},
        {{"--since", "2025-03-01 08:00:01"}, lines({5, 6})},
        {{"--since", "2025-03-01 07:59:59"}, lines({1, 2, 3, 4, 5, 6})},
        {{"--since", "2025-03-01 07:00"}, lines({1, 2, 3, 4, 5, 6})},
        {{"--since", "2099-01-01 00:00"}, ""},
        {{"--since", "00:00"}, lines({6})},  // today
        {{"--since", "00:00:02"}, ""},
        {{"-n", "2"}, lines({5, 6})},
        {{"-n", "3"}, lines({4, 5, 6})},
        {{"-n", "0"}, ""},
        {{"-n", "100"}, lines({0, 1, 2, 3, 4, 5, 6})},
        {{"-n", "2", "--since", "2025-03-01 07:00"}, lines({5, 6})},
        {{"--since", "2025-03-01 07:00", "-n", "5"}, lines({2, 3, 4, 5, 6})},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv = {BuildPath("vudazur-logcat")};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        argv.push_back(dir / "q.log");
        Child p(argv);
        const std::string what = c.args[0] + " " + c.args[1];
        EXPECT_EQ(p.Wait(5s), 0) << what << ": " << p.Stderr();
        EXPECT_EQ(p.Stdout(), c.out) << what;
    }
    // Two files read as one stream: the last lines of both together.
    WriteFile(dir / "r.log", ScrambleLine(Record(today + " 00:00:02", "e"), 5) + "\r\n");
    Child two({BuildPath("vudazur-logcat"), "-n", "2", dir / "q.log", dir / "r.log"});
    EXPECT_EQ(two.Wait(5s), 0);
    EXPECT_EQ(two.Stdout(), clear[6] + "\n" + Record(today + " 00:00:02", "e") + "\n");

    // An hour or month out of range, a date without a time, a one-digit hour, a word and counts
    // that are not whole numbers. The log itself is readable, so the empty output shows that
    // arguments are checked before anything is printed.
    for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
             {"--since", "25:00"}, {"--since", "2025-13-01 08:00"}, {"--since", "2025-03-01"},
             {"--since", "8:00"}, {"--since", "yesterday"}, {"-n", "x"}, {"-n", "1.5"}}) {
        Child p({BuildPath("vudazur-logcat"), bad[0], bad[1], dir / "q.log"});
        EXPECT_EQ(p.Wait(5s), 2) << bad[0] << " " << bad[1];
        EXPECT_EQ(p.Stdout(), "") << bad[0] << " " << bad[1];
    }
}

// -n with -f: the last N lines, then what is appended.
TEST(Logcat, FollowsAfterTheLastLines)
{
    TempDir dir;
    const std::string log = dir / "qmVoiceSrv.log";
    WriteFile(log, ScrambleLine("one", 1) + "\r\n" + ScrambleLine("two", 2) + "\r\n" + ScrambleLine("three", 3) + "\r\n");
    Child c({BuildPath("vudazur-logcat"), "-n", "1", "-f", log});
    // Waiting for "three" makes sure the last-lines part is done before more is appended.
    ASSERT_TRUE(vztest::WaitFor([&] { return c.Stdout().find("three\n") != std::string::npos; }, 5s)) << c.Stderr();
    {
        FILE* f = std::fopen(log.c_str(), "ab");
        std::fputs((ScrambleLine("four", 4) + "\r\n").c_str(), f);
        std::fclose(f);
    }
    EXPECT_TRUE(vztest::WaitFor([&] { return c.Stdout().find("four\n") != std::string::npos; }, 5s));
    // The exact match shows that "one" and "two" were left out and that "three" was not printed
    // again when following began.
    EXPECT_EQ(c.Stdout(), "three\nfour\n");
    c.Signal(SIGTERM);
    c.Wait(5s);
}

// Without a FILE the log of the terminal's default folder is read: in a build tree (or any
// folder that is not a system directory) the qmVoiceSrv.log beside this program; "-" is
// standard input.
TEST(Logcat, ReadsTheDefaultLogWithoutAFile)
{
    TempDir dir;
    const std::string copy = dir / "vudazur-logcat";
    // The program is copied because it looks for the log beside itself; run from the build folder
    // it would find whatever log lies there. The copy needs the chmod, as WriteFile sets no
    // execute right.
    WriteFile(copy, vztest::ReadFile(BuildPath("vudazur-logcat")));
    ::chmod(copy.c_str(), 0755);
    WriteFile(dir / "qmVoiceSrv.log", ScrambleLine("[t][info] beside the program ", 0x4242) + "\r\n");
    Child c({copy});
    EXPECT_EQ(c.Wait(5s), 0) << c.Stderr();
    EXPECT_EQ(c.Stdout(), "[t][info] beside the program \n");

    Child stdinOnly({copy, "-"});  // standard input is /dev/null here
    EXPECT_EQ(stdinOnly.Wait(5s), 0);
    EXPECT_EQ(stdinOnly.Stdout(), "");
    // Standard input has no name to look up again, and following it counts as wrong arguments.
    Child followStdin({copy, "-f", "-"});
    EXPECT_EQ(followStdin.Wait(5s), 2);

    ::unlink((dir / "qmVoiceSrv.log").c_str());
    // With the log gone, the message must name the default path, which tells the user where the
    // program looked.
    Child none({copy});
    EXPECT_EQ(none.Wait(5s), 1);
    EXPECT_NE(none.Stderr().find(dir / "qmVoiceSrv.log"), std::string::npos) << none.Stderr();
}

// A file that cannot be read is named with the system's reason and, where rights bar the
// way, whom to run as; the other files are still printed. -f says it once and goes on looking.
TEST(Logcat, SaysWhyAFileCannotBeOpened)
{
    // mkdtemp makes the folder with mode 0700. Opening it to others lets the other user reach the
    // entries, so that the rights under test are what stops it and not the folder around them.
    TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    WriteFile(dir / "good.log", ScrambleLine("[t][info] readable ", 0x2a) + "\r\n");
    WriteFile(dir / "root.log", ScrambleLine("[t][info] root only ", 0x2b) + "\r\n");
    ::chmod((dir / "root.log").c_str(), 0600);
    ::mkdir((dir / "closed").c_str(), 0700);
    // Here the closed folder bars the way and not the file, so the hint must name the folder.
    WriteFile(dir / "closed/qmVoiceSrv.log", "x\r\n");
    ::mkdir((dir / "folder").c_str(), 0755);

    // Only root can switch to another user, and root itself is not stopped by file modes. For a
    // normal user the files would be their own and open without an error, so both cases need this.
    const bool asNobody = ::geteuid() == 0 && ::access("/usr/bin/setpriv", X_OK) == 0;
    const std::vector<std::string> nobody = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    struct Case {
        std::string file;
        bool otherUser;
        std::string said;  // the whole line on standard error
    };
    // Closes the parenthesis that the expected texts below open after "Permission denied".
    const std::string rootHint = " belongs to root: run vudazur-logcat as root)";
    const std::vector<Case> cases = {
        {dir / "none.log", false, "cannot open " + (dir / "none.log") + ": No such file or directory"},
        {dir / "folder", false, "cannot open " + (dir / "folder") + ": Is a directory"},
        {dir / "root.log", true,
         "cannot open " + (dir / "root.log") + ": Permission denied (" + (dir / "root.log") + rootHint},
        {dir / "closed/qmVoiceSrv.log", true,
         "cannot open " + (dir / "closed/qmVoiceSrv.log") + ": Permission denied (" + (dir / "closed") + rootHint},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        if (c.otherUser && !asNobody) {
            std::printf("skipped without root and setpriv: %s\n", c.file.c_str());
            continue;
        }
        // setpriv replaces itself with the program it starts, so the exit code and the later
        // SIGTERM belong to vudazur-logcat itself.
        std::vector<std::string> argv = c.otherUser ? nobody : std::vector<std::string>{};
        argv.insert(argv.end(), {BuildPath("vudazur-logcat"), c.file, dir / "good.log"});
        Child p(argv);
        // One unreadable file makes the exit code 1 even though good.log is printed in full.
        EXPECT_EQ(p.Wait(5s), 1);
        EXPECT_EQ(p.Stderr(), "vudazur-logcat: " + c.said + "\n");
        EXPECT_EQ(p.Stdout(), "[t][info] readable \n") << "the other file is still printed";

        // Followed: said once, then the file is looked for again.
        argv.erase(argv.end() - 2, argv.end());
        argv.insert(argv.end(), {"-f", c.file});
        Child f(argv);
        EXPECT_TRUE(vztest::WaitFor([&] { return !f.Stderr().empty(); }, 5s));
        // Leaves time for further attempts to open the file; the exact match that follows would
        // fail if the message came a second time.
        std::this_thread::sleep_for(600ms);
        EXPECT_EQ(f.Stderr(), "vudazur-logcat: " + c.said + "; still trying\n");
        EXPECT_TRUE(f.Running());
        f.Signal(SIGTERM);
        f.Wait(5s);
    }
}
