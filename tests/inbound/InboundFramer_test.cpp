// The TCP framing: what one connection's arrivals become as messages.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "inbound/net/MessageFramer.h"

namespace {

// Each table row is run against its own MessageFramer: the arrivals go through Feed one by one,
// whole messages come back through its output vector, and TakeRest then yields what was still
// unfinished at close. Feed's return value is the count of bytes it dropped, which stays zero in
// the tables and turns positive only in the tests that pass kMaxMessage. Two tables share one
// parameterized test, one for plain cutting and one for start keys found inside an unfinished
// value. The tests after them cover the size limit, how PendingFrom identifies the waiting value,
// and a long stream cut into pieces of several sizes.
struct FramerCase {
    const char* name;
    std::vector<std::string> arrivals;
    std::vector<std::string> messages;  // handed over while the connection is open
    std::string rest;                   // handed over at close
    const char* startKey = "info";      // what opens a message (the plain test mode: "action")
};


// A message ends when its nesting depth returns to zero outside a string, whichever closer gets it
// there, so `{]` is a message. Outside a value, a byte that is neither blank nor opener sends the
// arrival's remaining bytes over as one piece, later JSON included. The explicit length 20 (7 + 5
// + 7 + 1) keeps the NUL in the string, which a plain literal conversion would cut short.
const FramerCase kCases[] = {
    {"one message", {R"({"info":"abc"})"}, {R"({"info":"abc"})"}, ""},
    {"split in two", {R"({"info":"a)", R"(bc"})"}, {R"({"info":"abc"})"}, ""},
    {"split byte by byte", {"{", "\"", "a", "\"", ":", "1", "}"}, {R"({"a":1})"}, ""},
    {"two in one arrival", {R"({"a":1}{"b":2})"}, {R"({"a":1})", R"({"b":2})"}, ""},
    {"two with blanks and NULs between", {std::string("{\"a\":1}\r\n \0\t{\"b\":2}\n", 20)},
     {R"({"a":1})", R"({"b":2})"}, ""},
    {"second one split", {R"({"a":1}{"b")", R"(:2})"}, {R"({"a":1})", R"({"b":2})"}, ""},
    {"braces inside strings", {R"({"s":"}{]["})"}, {R"({"s":"}{]["})"}, ""},
    {"escaped quote inside string", {R"({"s":"a\"}"})"}, {R"({"s":"a\"}"})"}, ""},
    {"escaped backslash ends string", {R"({"s":"a\\"})", R"({"t":1})"}, {R"({"s":"a\\"})", R"({"t":1})"}, ""},
    {"escape split over arrivals", {R"({"s":"a\)", R"("}"})"}, {R"({"s":"a\"}"})"}, ""},
    {"nested objects and arrays", {R"({"a":[{"b":[1,2]},{}]})"}, {R"({"a":[{"b":[1,2]},{}]})"}, ""},
    {"array at top level", {"[1,2]", "[3]"}, {"[1,2]", "[3]"}, ""},
    {"mismatched closer still ends the value", {"{]"}, {"{]"}, ""},
    {"leading garbage goes over at once", {"garbage{\"a\":1}"}, {"garbage{\"a\":1}"}, ""},
    {"a scalar goes over at once", {"4001 {\"a\":1}"}, {"4001 {\"a\":1}"}, ""},
    {"garbage after a message", {"{\"a\":1}xyz"}, {"{\"a\":1}", "xyz"}, ""},
    {"incomplete value waits for the close", {"{\"a\":"}, {}, "{\"a\":"},
    {"blanks only", {"  \r\n", std::string(3, '\0')}, {}, ""},
    {"stray closer is garbage", {"}{\"a\":1}"}, {"}{\"a\":1}"}, ""},
    // A peer that broke off and writes its next envelope: the broken one goes over as it is.
    {"envelope after a truncated one", {R"({"info":"abc)", R"({"info":"def"})"},
     {R"({"info":"abc)", R"({"info":"def"})"}, ""},
    {"envelope with blanks after a truncated one", {R"({"info":"abc)", "\r\n{ \n\t\"info\" : \"d\"}"},
     {R"({"info":"abc)", "{ \n\t\"info\" : \"d\"}"}, ""},
    {"truncated inside the key", {R"({"inf)", R"({"info":"b"}{"info":"c"})"},
     {R"({"inf)", R"({"info":"b"})", R"({"info":"c"})"}, ""},
    {"truncated nested value", {R"({"a":{"b":[1,)", R"({"info":"x"})"}, {R"({"a":{"b":[1,)", R"({"info":"x"})"}, ""},
    // Continuations that merely look similar stay part of their message.
    {"nested object in a continuation", {R"({"action":4003,"body":)", R"({"voice_code":"ding"}})"},
     {R"({"action":4003,"body":{"voice_code":"ding"}})"}, ""},
    {"escaped info key in a continuation", {R"({"s":")", R"({\"info\":1}"})"}, {R"({"s":"{\"info\":1}"})"}, ""},
    {"info as a value in a continuation", {R"({"a":)", R"("info"})"}, {R"({"a":"info"})"}, ""},
    {"an action is no envelope's start: it waits", {R"({"action":4003,"body":{"c":"di)", R"({"action":4003})"}, {},
     R"({"action":4003,"body":{"c":"di{"action":4003})"},
};

class FramerTable : public ::testing::TestWithParam<FramerCase> {};

// Test names may hold only letters, digits and underscores, so "blanks only" becomes
// "blanks_only". Names within one table must still differ after this, or the registration fails.
std::string CaseName(const ::testing::TestParamInfo<FramerCase>& info)
{
    std::string n = info.param.name;
    for (auto& ch : n)
        if (!isalnum(static_cast<unsigned char>(ch)))
            ch = '_';
    return n;
}

TEST_P(FramerTable, CutsTheStream)
{
    const FramerCase& c = GetParam();
    MessageFramer f;
    // The key is set before the first Feed, since it decides where an unfinished value is cut.
    f.SetStartKey(c.startKey);
    std::vector<std::string> got;
    for (const auto& a : c.arrivals) {
        // A fresh vector per arrival means that nothing handed over earlier can be counted twice
        // in got.
        std::vector<std::string> out;
        EXPECT_EQ(f.Feed(a.data(), a.size(), out), 0u);
        got.insert(got.end(), out.begin(), out.end());
    }
    EXPECT_EQ(got, c.messages);
    // This comes before the Pending check because taking the rest is what empties the framer: in
    // the row with the rest `{"a":` bytes are still waiting until here.
    EXPECT_EQ(f.TakeRest(), c.rest);
    EXPECT_EQ(f.Pending(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Framing, FramerTable, ::testing::ValuesIn(kCases), CaseName);

// Inside an unfinished value, `{`, blanks and the quoted start key begin a new message
// wherever they stand; in the plain test mode the key is "action".
const FramerCase kStartKeyCases[] = {
    {"joined in one arrival", {R"({"info":"SRwXIkw{"info":"QUJD"})"}, {R"({"info":"SRwXIkw)", R"({"info":"QUJD"})"}, ""},
    {"joined, the mark split over arrivals", {R"({"info":"SRwX{ "in)", R"(fo":"QUJD"})"},
     {R"({"info":"SRwX)", R"({ "info":"QUJD"})"}, ""},
    {"broken off outside the string", {R"({"info":"SRwX" {"info":"QUJD"})"}, {R"({"info":"SRwX")", R"({"info":"QUJD"})"}, ""},
    {"two broken off, then a whole one", {R"({"info":"A{"info":"B{"info":"C"})"},
     {R"({"info":"A)", R"({"info":"B)", R"({"info":"C"})"}, ""},
    {"an undecided brace at the end waits", {R"({"info":"SRwX{)"}, {}, R"({"info":"SRwX{)"},
    {"plain: a new action after a broken one", {R"({"action":4003,"body":{"c":"di{"action":4003})"},
     {R"({"action":4003,"body":{"c":"di)", R"({"action":4003})"}, "", "action"},
    {"plain: the nested body stays", {R"({"action":4003,"body":{"voice_code":"ding"}})"},
     {R"({"action":4003,"body":{"voice_code":"ding"}})"}, "", "action"},
    {"plain: an envelope's key is not the mark", {R"({"action":4003,"s":"{"info":1}"})"},
     {R"({"action":4003,"s":"{"info":1}"})"}, "", "action"},
};

// The separate prefix keeps these test names apart from the Framing ones. In the last row the
// quotes pair up as `"{"` and `":1}"`, so the inner braces count as string text and the final
// brace closes the value; with "info" as the key it would be cut instead.
INSTANTIATE_TEST_SUITE_P(StartKey, FramerTable, ::testing::ValuesIn(kStartKeyCases), CaseName);

TEST(Framer, OversizeValueIsDroppedAndFramingResumes)
{
    MessageFramer f;
    std::vector<std::string> out;
    // A value that never closes: at most the limit is kept.
    std::string head = "{\"a\":\"";
    EXPECT_EQ(f.Feed(head.data(), head.size(), out), 0u);
    const std::string chunk(16 * 1024, 'x');
    size_t dropped = 0;
    // The loop stops at the first drop. It can feed at most 6 + 5 × 16384 = 81926 bytes, so
    // raising kMaxMessage to that size or beyond needs more rounds here.
    for (int i = 0; i < 5 && dropped == 0; ++i)
        dropped = f.Feed(chunk.data(), chunk.size(), out);
    EXPECT_GT(dropped, MessageFramer::kMaxMessage);
    // The whole value is gone, with no tail left waiting that could join the next arrival.
    EXPECT_EQ(f.Pending(), 0u);
    EXPECT_TRUE(out.empty());

    // The next arrival starts afresh.
    const std::string next = "{\"b\":1}";
    // The dropped value ended inside an open string. If that state outlived the drop, this opening
    // brace would be read as string text and no message would come out.
    EXPECT_EQ(f.Feed(next.data(), next.size(), out), 0u);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], next);
}

TEST(Framer, MessageJustUnderTheLimitPassesWhole)
{
    MessageFramer f;
    // The length is 6 for the opening, kMaxMessage - 8 for the text and 2 for the end, which is
    // exactly kMaxMessage: the limit itself is still allowed.
    std::string msg = "{\"s\":\"" + std::string(MessageFramer::kMaxMessage - 8, 'y') + "\"}";
    ASSERT_LE(msg.size(), MessageFramer::kMaxMessage);
    std::vector<std::string> out;
    // Pieces of 1000 bytes make the value wait across calls, so the limit is tested on the
    // collected size. The last piece is shorter, and min needs its type spelled out because 1000
    // is an int.
    for (size_t off = 0; off < msg.size(); off += 1000)
        EXPECT_EQ(f.Feed(msg.data() + off, std::min<size_t>(1000, msg.size() - off), out), 0u);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], msg);
}

TEST(Framer, CompleteMessagesBeforeAnOversizeOneAreKept)
{
    MessageFramer f;
    std::vector<std::string> out;
    // One Feed holds a complete message and then an array of kMaxMessage + 11 bytes that never
    // closes. The drop must not take the finished message with it.
    std::string data = "{\"a\":1}[" + std::string(MessageFramer::kMaxMessage + 10, '1');
    EXPECT_GT(f.Feed(data.data(), data.size(), out), MessageFramer::kMaxMessage);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], "{\"a\":1}");
}

// The time an unfinished value may take counts from its first byte: the session tells a new
// value from more bytes of the one that waits by where the waiting value begins.
TEST(Framer, ANewUnfinishedValueIsToldFromMoreOfTheSameOne)
{
    struct Case {
        const char* name;
        std::vector<std::string> before;  // leaves a value unfinished
        std::string arrival;              // leaves a value unfinished too
        bool newValue;
    };
    // In the second row the blanks are not part of the value, so its beginning stays put when more
    // bytes come. In the last row the brace is undecided until `fo"` completes the key; then the
    // value begins at that brace, which came in an earlier arrival.
    const Case cases[] = {
        {"a byte more", {"{\"info\":\"ab"}, "c", false},
        {"blanks before it", {"\r\n {\"a\""}, ":", false},
        {"a brace too close to the end to tell, then not a mark", {"{\"info\":\"ab{"}, "x", false},
        {"completed, and the next begun", {"{\"a\":1"}, "}\n{\"b\"", true},
        {"cut off by a new envelope", {"{\"info\":\"ab"}, "{\"info\":\"c", true},
        {"cut off by a mark that came in two pieces", {"{\"info\":\"ab{\"in"}, "fo\":\"c", true},
    };
    for (const auto& c : cases) {
        // No start key is set, so the rows with a new envelope rely on a new framer using "info".
        MessageFramer f;
        std::vector<std::string> out;
        for (const auto& a : c.before)
            f.Feed(a.data(), a.size(), out);
        ASSERT_GT(f.Pending(), 0u) << c.name;
        // PendingFrom is compared only while a value waits, hence the Pending assertions before
        // both reads.
        const uint64_t from = f.PendingFrom();
        f.Feed(c.arrival.data(), c.arrival.size(), out);
        ASSERT_GT(f.Pending(), 0u) << c.name;
        EXPECT_EQ(f.PendingFrom() != from, c.newValue) << c.name;
    }
}

TEST(Framer, ManyMessagesStreamedInOddPieces)
{
    // A long stream cut at every possible place keeps every message whole and in order.
    std::string stream;
    std::vector<std::string> expect;
    for (int i = 0; i < 200; ++i) {
        // The text of "s" is `}\"{`, so each message has both braces and an escaped quote inside a
        // string. Its `{"` also looks like the beginning of a start mark until the next byte, `}`,
        // rules that out.
        std::string m = "{\"n\":" + std::to_string(i) + ",\"s\":\"}\\\"{\"}";
        expect.push_back(m);
        stream += m;
        // Every third message is followed by a newline and the others touch their successor, so
        // both kinds of border occur.
        stream += (i % 3 == 0) ? "\n" : "";
    }
    // Size 1 splits the escape from its quote and the brace from what follows it; 1000 puts many
    // messages into one arrival. The result must not depend on the size.
    for (size_t piece : {1u, 2u, 3u, 7u, 64u, 1000u}) {
        MessageFramer f;
        std::vector<std::string> got;
        for (size_t off = 0; off < stream.size(); off += piece) {
            std::vector<std::string> out;
            f.Feed(stream.data() + off, std::min(piece, stream.size() - off), out);
            got.insert(got.end(), out.begin(), out.end());
        }
        EXPECT_EQ(got, expect) << "piece " << piece;
    }
}

}  // namespace
