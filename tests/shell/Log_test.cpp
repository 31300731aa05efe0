/*
 * Checks the log from the bytes of a single line up to whole files on disk. The first tests take
 * the line scrambling alone. The FileLog tests send records through a logger set up by InitLogger
 * and look at the files or the standard error that result. The LogFileSink tests give the sink a
 * plain pattern, which leaves its text in clear, or run a separate probe process that dies on
 * purpose. Before a file's records are judged, the test ends the logger, waits for the sink or the
 * probe, or polls, because a log call may return before its record is on disk.
 */
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <sstream>
#include <thread>
#include <sys/stat.h>

#include "TestSupport.h"
#include "shell/log/FuncTime.h"
#include "shell/log/Log.h"
#include "shell/log/LogFileSink.h"

#include <spdlog/spdlog.h>

using namespace std::chrono_literals;
using vztest::BuildPath;
using vztest::ReadFile;
using vztest::ReadLogLines;
using vztest::TempDir;

TEST(ScrambleLine, FormatAndRoundTrip)
{
    // The tick supplies two key bytes: the lowest, k0, opens the line and the next, k1, closes it;
    // the text bytes between them are XORed with x = k0 ^ k1. For 0xAB00FF that gives k0 = 0xFF,
    // k1 = 0x00 and x = 0xFF, so 'b' (0x62) becomes 9D, and the 0xAB higher up leaves no trace in
    // the result.
    struct Case {
        std::string text;
        uint32_t tick;
        std::string expected;
    };
    // k0 = 0x34, k1 = 0x12, x = 0x26: 'a' (0x61) ^ 0x26 = 0x47.
    const Case cases[] = {
        {"", 0x1234, ""},
        {"a", 0x1234, "344712"},
        {"ab", 0xAB00FF, "FF9E9D00"},
        {std::string("ab\0cd", 5), 0x1234, "34474412"},  // taken up to the first zero byte
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ScrambleLine(c.text, c.tick), c.expected) << c.text;
        // An empty text gives an empty line without key bytes, which UnscrambleLine refuses, so
        // there is no way back to test.
        if (!c.expected.empty()) {
            std::string back;
            ASSERT_TRUE(UnscrambleLine(c.expected, back));
            // With a zero byte inside, "ab" is what comes back; without one, find returns npos and
            // substr keeps the whole text.
            EXPECT_EQ(back, c.text.substr(0, c.text.find('\0')));
        }
    }
    const std::string bytes("\x01\xff\x80 [info] \xe4\xb8\xad", 13);
    std::string back;
    ASSERT_TRUE(UnscrambleLine(ScrambleLine(bytes, 0xdeadbeef), back));
    EXPECT_EQ(back, bytes);
}

TEST(ScrambleLine, RejectsLinesThatAreNotScrambled)
{
    // "AB" is one byte, too few for both keys; "ABC" leaves half a byte over; "12345G" has an even
    // length but a character outside hex.
    std::string out;
    for (const char* line : {"", "AB", "ABC", "hello world", "12345G", "[2026-01-01] plain"})
        EXPECT_FALSE(UnscrambleLine(line, out)) << line;
}

TEST(FileLog, WritesScrambledLinesWithPatternAndFunctionName)
{
    TempDir dir;
    LoggerSlot slot;
    InitLogger(slot, dir / "qmVoiceSrv.log", "log_pattern_test");
    ASSERT_TRUE(slot);
    slot->log(spdlog::source_loc{"", 1, "ServerCfg::ParseCfg"}, spdlog::level::err, "ServerCfg ip empty!");
    slot->log(spdlog::source_loc{"", 2, "X::Y"}, spdlog::level::info, "[X::Y] value:{} {}", 42, "中文");
    // Dropping the name takes the logger out of spdlog's registry, so that a reference held there
    // does not keep it alive past the reset below.
    spdlog::drop("log_pattern_test");
    slot.reset();  // the logger's end writes out what it holds

    const std::string raw = ReadFile(dir / "qmVoiceSrv.log");
    // Every line is hex followed by CR LF.
    EXPECT_TRUE(std::regex_match(raw, std::regex("([0-9A-F]+\r\n)+"))) << raw;
    const auto lines = ReadLogLines(dir / "qmVoiceSrv.log");
    ASSERT_EQ(lines.size(), 2u);
    const std::regex head(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} PID=\d+ TID=\d+\])");
    EXPECT_TRUE(std::regex_search(lines[0], head)) << lines[0];
    // The searched text runs from the bracket that closes the time part to the trailing blank, so
    // level, message and blank have to stand directly next to each other.
    EXPECT_NE(lines[0].find("][error] ServerCfg ip empty! "), std::string::npos) << lines[0];
    EXPECT_EQ(lines[0].back(), ' ');
    EXPECT_NE(lines[1].find("][info] [X::Y] value:42 中文 "), std::string::npos) << lines[1];
}

// Without its file the logger still writes the operator's lines (standard error).
TEST(FileLog, UnwritableFolderLeavesTheOperatorsLinesOnly)
{
    LoggerSlot slot;
    testing::internal::CaptureStderr();
    InitLogger(slot, "/proc/no/such/folder/qmVoiceSrv.log", "log_unwritable_test");
    ASSERT_TRUE(slot);
    EXPECT_EQ(slot->sinks().size(), 1u) << "no file sink";
    slot->log(spdlog::source_loc{"", 1, "T"}, spdlog::level::err, "[T] still heard");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(": error: [T] still heard\n"), std::string::npos) << err;
    spdlog::drop("log_unwritable_test");
}

// The log is readable by the terminal's user and its group only, whatever the umask; a log
// left wider by an older version is narrowed.
TEST(FileLog, CreatedWithoutRightsForOthers)
{
    TempDir dir;
    // With a umask of 0 the file gets exactly the rights its creator asks for, so 0640 has to come
    // from the log itself. The umask belongs to the whole process, hence it is put back before the
    // checks.
    const mode_t saved = ::umask(0);
    {
        LoggerSlot slot;
        InitLogger(slot, dir / "qmVoiceSrv.log", "log_mode_test");
        ASSERT_TRUE(slot);
        spdlog::drop("log_mode_test");
    }
    vztest::WriteFile(dir / "old.log", "");
    ::chmod((dir / "old.log").c_str(), 0666);
    {
        LoggerSlot slot;
        InitLogger(slot, dir / "old.log", "log_mode_old_test");
        spdlog::drop("log_mode_old_test");
    }
    ::umask(saved);
    struct stat st {};
    ASSERT_EQ(::stat((dir / "qmVoiceSrv.log").c_str(), &st), 0);
    // The mask drops the file type bits and keeps the set-id and sticky bits, so a stray one of
    // those would fail the comparison too.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    ASSERT_EQ(::stat((dir / "old.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// What a log line shows of bytes from outside.
TEST(LogExcerpt, BoundedAndEscaped)
{
    // The limit of 512 counts bytes of input, and the note after the cut gives the full length.
    // The GBK bytes fail as UTF-8 because 0xC7 opens a two-byte character and 0xEB cannot continue
    // one.
    const std::pair<std::string, std::string> cases[] = {
        {"{\"action\":4003}", "{\"action\":4003}"},
        {"请到吧台 1012", "请到吧台 1012"},                       // UTF-8 text stays
        {std::string("a\0b\n\x7f", 5), "a\\x00b\\x0A\\x7F"},       // control bytes
        {"\xE8\xAF", "\\xE8\\xAF"},                                // half a character
        {"\xC7\xEB\xC7\xEB", "\\xC7\\xEB\\xC7\\xEB"},                // not UTF-8 (GBK)
        {std::string(600, 'x'), std::string(512, 'x') + "... (600 bytes)"},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(LogExcerpt(in), out) << in.substr(0, 40);
}

TEST(FileLog, RotatesAtFiveMiB)
{
    TempDir dir;
    LoggerSlot slot;
    InitLogger(slot, dir / "qmVoiceSrv.log", "log_rotation_test");
    ASSERT_TRUE(slot);
    const std::string payload(1000, 'x');
    // Each payload of 1000 bytes becomes 2000 hex digits, so 3000 records pass 6,000,000 bytes.
    // That is more than the limit of 0x500000 (5,242,880) and less than twice it, which makes one
    // rotation.
    for (int i = 0; i < 3000; ++i)  // ~6 MB of scrambled text
        slot->log(spdlog::source_loc{"", 1, "T"}, spdlog::level::info, "{}", payload);
    spdlog::drop("log_rotation_test");
    slot.reset();
    struct stat st {};
    ASSERT_EQ(::stat((dir / "qmVoiceSrv.1.log").c_str(), &st), 0);
    EXPECT_LE(st.st_size, 0x500000);
    ASSERT_EQ(::stat((dir / "qmVoiceSrv.log").c_str(), &st), 0);
    EXPECT_GT(st.st_size, 0);
}

TEST(LogFileSink, RotatedNames)
{
    // The number goes before the last dot of the file name. A dot in a folder name does not count,
    // nor does one that opens the name; in those cases the number goes at the end. Number 0 stands
    // for the live file.
    const std::pair<const char*, const char*> cases[] = {
        {"/a/qmVoiceSrv.log", "/a/qmVoiceSrv.3.log"},
        {"/a/b.c/name", "/a/b.c/name.3"},
        {"/a/.hidden", "/a/.hidden.3"},
        {"name.tar.log", "name.tar.3.log"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(LogFileSink::RotatedName(c.first, 3), c.second) << c.first;
    EXPECT_EQ(LogFileSink::RotatedName("/a/x.log", 0), "/a/x.log");
}

// The log's writer has each record in the file on its own, without a flush or a stop.
TEST(LogFileSink, RecordsReachTheFileWithoutAFlush)
{
    TempDir dir;
    auto sink = std::make_shared<LogFileSink>(dir / "t.log", 1024 * 1024, 2);
    auto logger = std::make_shared<spdlog::logger>("sink_delivery_test", sink);
    logger->set_pattern("%v", spdlog::pattern_time_type::local);
    // The pause at the end of a round lets the writer run out of work, so the next record has to
    // wake it again. A single round would not show a missed wake-up.
    for (int round = 0; round < 3; ++round) {
        logger->info("record {}", round);
        const std::string want = "record " + std::to_string(round) + "\n";
        EXPECT_TRUE(vztest::WaitFor(
            [&] { return vztest::ReadFile(dir / "t.log").find(want) != std::string::npos; }, 1000ms))
            << round;
        // An idle writer, then the next record.
        std::this_thread::sleep_for(20ms);
    }
}

// A fatal signal ends the process after the log has written what it held: every record,
// in order, and the process still ends by its signal.
TEST(LogFileSink, AFatalSignalLeavesNothingUnwritten)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer does not let a fatal signal's handler run as it would";
#else
    const std::pair<const char*, int> cases[] = {{"segv", SIGSEGV}, {"abort", SIGABRT}, {"segv-in-thread", SIGSEGV}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        TempDir dir;
        constexpr int kRecords = 20000;
        // The sanitizers' own handlers for these signals are switched off, as they would otherwise
        // take the signal in place of the log's handler.
        vztest::Child probe({BuildPath("vz_log_fatal_probe"), dir / "probe.log", std::to_string(kRecords), c.first},
                            {"ASAN_OPTIONS=handle_segv=0:handle_abort=0:detect_leaks=0", "UBSAN_OPTIONS="});
        // A child ended by a signal is reported as 128 plus its number, for example 139 for
        // SIGSEGV (11).
        EXPECT_EQ(probe.Wait(30s), 128 + c.second) << probe.Stderr();
        const auto lines = ReadLogLines(dir / "probe.log");
        int next = 0;
        for (const auto& l : lines) {
            // The count moves on only at the exact record it expects: if record 7 is missing, it
            // stays at 7 to the end. The " of " keeps record 1 from matching record 10.
            const std::string mark = "[Probe] record " + std::to_string(next) + " of ";
            if (l.find(mark) != std::string::npos)
                ++next;
        }
        EXPECT_EQ(next, kRecords) << lines.size() << " lines";
    }
#endif
}

// Threads logging at once through the rotating sink: no record is lost, torn or reordered
// within its thread, and no file passes its size limit.
TEST(LogFileSink, ConcurrentRecordsStayWholeAcrossRotations)
{
    TempDir dir;
    const std::string path = dir / "sub/folder/t.log";  // the folders are created
    // The 20000 records come to roughly 1.2 MB, about 18 files of 64 KiB, so 40 rotated files are
    // enough to keep the first record.
    auto sink = std::make_shared<LogFileSink>(path, 64 * 1024, 40);
    auto logger = std::make_shared<spdlog::logger>("sink_concurrency_test", sink);
    logger->set_pattern("%v", spdlog::pattern_time_type::local);
    constexpr int kThreads = 4, kRecords = 5000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRecords; ++i)
                logger->info("t{} n{} {}", t, i, std::string(static_cast<size_t>(i % 97), 'p'));
        });
    for (auto& th : threads)
        th.join();
    sink->WaitIdle();
    std::map<int, int> next;
    int total = 0;
    // The highest number is the oldest file, so counting down to 0, the live file, reads the
    // records in the order they were written.
    for (int f = 40; f >= 0; --f) {
        const std::string file = LogFileSink::RotatedName(path, static_cast<size_t>(f));
        struct stat st {};
        if (::stat(file.c_str(), &st) != 0)
            continue;
        EXPECT_LE(st.st_size, 64 * 1024) << file;
        std::istringstream in(vztest::ReadFile(file));
        std::string line;
        while (std::getline(in, line)) {
            int t = -1, i = -1;
            char tail[128] = {};
            // When i is a multiple of 97 the tail is empty and sscanf fills two fields, not three.
            // The longest tail, 96 characters, fits the buffer.
            ASSERT_EQ(std::sscanf(line.c_str(), "t%d n%d %127s", &t, &i, tail) >= 2, true) << line;
            EXPECT_EQ(std::string(tail), std::string(static_cast<size_t>(i % 97), 'p')) << line;
            EXPECT_EQ(i, next[t]) << line;
            // Going on from the number just read makes one gap fail once instead of at each later
            // record.
            next[t] = i + 1;
            ++total;
        }
    }
    EXPECT_EQ(total, kThreads * kRecords);
}
