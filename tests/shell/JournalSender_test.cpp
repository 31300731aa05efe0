// The journal's native protocol: records built field by field, sent as datagrams to a real
// socket bound in a temporary folder (the product sends to the journal's fixed path), and the
// sender's answer when the journal does not take a record.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "JournalReceiver.h"
#include "TestSupport.h"
#include "shell/log/JournalSender.h"
#include "shell/log/Log.h"

using namespace std::chrono_literals;
using vztest::JournalEntry;
using vztest::JournalReceiver;
using vztest::TempDir;

namespace {

std::string Le64(uint64_t n)
{
    std::string out;
    for (int i = 0; i < 8; ++i, n >>= 8)
        out.push_back(static_cast<char>(n & 0xFF));
    return out;
}

}  // namespace

TEST(JournalRecord, FieldNamesTheJournalTakes)
{
    struct Case {
        std::string name;
        bool valid;
    };
    const Case cases[] = {
        {"MESSAGE", true},   {"VZ_EVENT", true},    {"A", true},         {"VZ_DURATION_MS", true},
        {"A1_2", true},      {"", false},           {"_PID", false},     {"1ABC", false},
        {"vz_event", false}, {"VZ-EVENT", false},   {"VZ EVENT", false}, {"VZ=EVENT", false},
        {"VZ\nX", false},    {"ÄRGER", false},
        {std::string(64, 'A'), true},
        {std::string(65, 'A'), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(JournalRecord::ValidName(c.name), c.valid) << c.name;
        JournalRecord r;
        EXPECT_EQ(r.Add(c.name, "x"), c.valid) << c.name;
        EXPECT_EQ(r.Bytes().empty(), !c.valid) << c.name << ": a name refused adds nothing";
    }
}

// A value without a line end as NAME=value; one with a line end in the binary form, whose
// length counts every byte (zero bytes too).
TEST(JournalRecord, PlainAndBinaryFields)
{
    struct Case {
        std::string value;
        std::string bytes;
    };
    const std::string zero("a\0b\nc", 5);
    const Case cases[] = {
        {"", "F=\n"},
        {"down", "F=down\n"},
        {"a=b c", "F=a=b c\n"},
        {"请到吧台", "F=请到吧台\n"},
        {"\n", "F\n" + Le64(1) + "\n\n"},
        {"two\nlines", "F\n" + Le64(9) + "two\nlines\n"},
        {zero, "F\n" + Le64(5) + zero + "\n"},
        {std::string(300, '\n'), "F\n" + Le64(300) + std::string(300, '\n') + "\n"},
    };
    for (const Case& c : cases) {
        JournalRecord r;
        ASSERT_TRUE(r.Add("F", c.value));
        EXPECT_EQ(r.Bytes(), c.bytes) << c.value;
        JournalEntry e;
        ASSERT_TRUE(vztest::ParseJournalDatagram(r.Bytes(), e)) << c.value;
        ASSERT_EQ(e.fields.size(), 1u);
        EXPECT_EQ(e.Get("F"), c.value);
    }
}

// The record arrives as one datagram, its fields as they were added, the plain and the
// binary ones mixed.
TEST(JournalSender, ARecordArrivesWhole)
{
    TempDir dir;
    JournalReceiver journal(dir / "socket");
    ASSERT_TRUE(journal.Bound());
    JournalSender sender(journal.Path());
    JournalRecord r;
    r.Add("MESSAGE", "vudazuruzoravd: info: [main] started");
    r.Add("PRIORITY", "6");
    r.Add("VZ_ORIGIN", "tcp 127.0.0.1:5000\nsecond line");
    r.Add("SYSLOG_IDENTIFIER", "vudazuruzoravd");
    ASSERT_TRUE(sender.Send(r));
    const auto got = journal.WaitFor([](const JournalEntry&) { return true; }, 1, 5s);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(journal.Datagrams()[0], r.Bytes());
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"MESSAGE", "vudazuruzoravd: info: [main] started"},
        {"PRIORITY", "6"},
        {"VZ_ORIGIN", "tcp 127.0.0.1:5000\nsecond line"},
        {"SYSLOG_IDENTIFIER", "vudazuruzoravd"}};
    EXPECT_EQ(got[0].fields, expected);
    // An empty record is not sent.
    EXPECT_FALSE(sender.Send(JournalRecord()));
}

// Nothing listens (no socket file, or one whose journal is gone), the record is longer than a
// datagram may be, or the journal's queue is full: Send says so at once, and the same sender
// reaches a journal that comes (back) at the path.
TEST(JournalSender, AnswersFalseAtOnceWhenTheJournalDoesNotTakeIt)
{
    TempDir dir;
    const std::string path = dir / "socket";
    JournalSender sender(path);
    JournalRecord r;
    r.Add("MESSAGE", "hello");

    EXPECT_FALSE(sender.Send(r)) << "no socket at the path";
    {
        JournalReceiver gone(path);
        ASSERT_TRUE(gone.Bound());
        EXPECT_TRUE(sender.Send(r));
    }
    // A socket file whose journal has gone (ECONNREFUSED).
    {
        const int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
        ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0);
        ::close(fd);
        ASSERT_TRUE(vztest::FileExists(path));
        EXPECT_FALSE(sender.Send(r)) << "a socket file nobody reads";
        ::unlink(path.c_str());
    }

    JournalReceiver journal(path, false);
    ASSERT_TRUE(journal.Bound());
    EXPECT_TRUE(sender.Send(r)) << "the journal came back";
    JournalRecord huge;
    huge.Add("MESSAGE", std::string(16 << 20, 'x'));
    EXPECT_FALSE(sender.Send(huge)) << "longer than a datagram may be";

    // Nobody reads: the queue fills and the sender does not wait for it.
    size_t taken = 1, refused = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 2000 && refused < 5; ++i)
        (sender.Send(r) ? taken : refused) += 1;
    EXPECT_EQ(refused, 5u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    const auto queued = journal.Take();
    EXPECT_EQ(queued.size(), taken) << "every record the sender counted as sent is there";
    for (const auto& d : queued)
        EXPECT_EQ(d, r.Bytes());
    EXPECT_TRUE(sender.Send(r)) << "read again: the journal takes records again";
}

// Records from many threads: each arrives once and whole, and one thread's in its order.
TEST(JournalSender, RecordsFromManyThreadsArriveWholeAndInOrder)
{
    TempDir dir;
    JournalReceiver journal(dir / "socket");
    ASSERT_TRUE(journal.Bound());
    JournalSender sender(journal.Path());
    constexpr int kThreads = 4, kEach = 200;
    std::atomic<int> refused{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                JournalRecord r;
                r.Add("VZ_THREAD", std::to_string(t));
                r.Add("VZ_SEQ", std::to_string(i));
                r.Add("MESSAGE", "line " + std::to_string(i) + "\n" + std::string(static_cast<size_t>(i), 'x'));
                // The reader may fall behind: a refused record is sent again.
                while (!sender.Send(r)) {
                    ++refused;
                    std::this_thread::sleep_for(1ms);
                }
            }
        });
    for (auto& th : threads)
        th.join();
    const auto all = journal.WaitFor([](const JournalEntry&) { return true; }, kThreads * kEach, 10s);
    ASSERT_EQ(all.size(), static_cast<size_t>(kThreads * kEach)) << refused.load() << " refused";
    std::vector<int> next(kThreads, 0);
    for (const auto& e : all) {
        ASSERT_EQ(e.fields.size(), 3u) << e.Get(vztest::kMalformed);
        const int t = std::stoi(e.Get("VZ_THREAD"));
        const int i = std::stoi(e.Get("VZ_SEQ"));
        EXPECT_EQ(i, next[static_cast<size_t>(t)]++) << "thread " << t;
        EXPECT_EQ(e.Get("MESSAGE"), "line " + std::to_string(i) + "\n" + std::string(static_cast<size_t>(i), 'x'));
    }
}

// The fields a thread's LogFields give: checked names only, the inner before the outer, a
// name once, and on the constructing thread alone.
TEST(LogFields, NestCheckAndStayOnTheirThread)
{
    using Fields = std::vector<LogFields::Field>;
    EXPECT_TRUE(CurrentLogFields().empty());
    {
        const LogFields outer{{"VZ_EVENT", "backend"}, {"VZ_STATE", "down"}, {"vz_lower", "x"},
                              {"_PID", "1"},          {"MESSAGE", "m"},     {"PRIORITY", "3"},
                              {"SYSLOG_IDENTIFIER", "s"}, {"VZ-DASH", "x"}};
        EXPECT_EQ(CurrentLogFields(), (Fields{{"VZ_EVENT", "backend"}, {"VZ_STATE", "down"}}));
        {
            const LogFields inner{{"VZ_STATE", "up"}, {"VZ_BACKEND", "127.0.0.1:9"}};
            EXPECT_EQ(CurrentLogFields(),
                      (Fields{{"VZ_STATE", "up"}, {"VZ_BACKEND", "127.0.0.1:9"}, {"VZ_EVENT", "backend"}}));
            Fields other{{"X", "y"}};
            std::thread([&] { other = CurrentLogFields(); }).join();
            EXPECT_TRUE(other.empty()) << "another thread's records carry none of them";
        }
        EXPECT_EQ(CurrentLogFields(), (Fields{{"VZ_EVENT", "backend"}, {"VZ_STATE", "down"}}));
    }
    EXPECT_TRUE(CurrentLogFields().empty());
}
