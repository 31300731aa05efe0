/*
 * Runs the vudazur-logcat program as a child process on files holding scrambled lines and compares
 * what it prints with the clear text, once for a plain run and once while it follows a log that
 * grows and is rotated.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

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
    // The scrambled lines use different ticks, so each has to be read with the keys it carries.
    // The CR of the line ends does not reach the output.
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
    ASSERT_TRUE(vztest::WaitFor([&] { return c.Stdout().find("one\n") != std::string::npos; }, 5s));
    {
        FILE* f = std::fopen(log.c_str(), "ab");
        std::fputs((ScrambleLine("two", 2) + "\r\n").c_str(), f);
        std::fclose(f);
    }
    // The second line must be out before the rename, so that the third can come only from the new
    // file under the old name.
    ASSERT_TRUE(vztest::WaitFor([&] { return c.Stdout().find("two\n") != std::string::npos; }, 5s));
    std::rename(log.c_str(), (dir / "qmVoiceSrv.1.log").c_str());
    WriteFile(log, ScrambleLine("three", 3) + "\r\n");
    EXPECT_TRUE(vztest::WaitFor([&] { return c.Stdout().find("three\n") != std::string::npos; }, 5s)) << c.Stdout();
    c.Signal(SIGTERM);
    c.Wait(5s);
}
