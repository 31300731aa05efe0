// The reply reader fed straight, without a connection: every reply of the table cut into two
// reads at every point, and into one read a byte, reads as the whole reply read at once.
// Over a socket the points where a reply is cut are the kernel's choice; here each one is
// tried (a CRLF cut between its two bytes, a chunk header or the "HTTP/" of a status line
// cut in the middle, a header cut just before its blank line).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend/IHttpClient.h"
#include "backend/HttpReplyReader.h"

using ZaZaza::HttpReplyReader;

namespace {

struct Outcome {
    int64_t code = -1;
    std::string why;
    int32_t status = -1;
    std::string body;
    bool endedBeforeTheClose = false;  // the reply was whole, or refused, before the close
};

bool operator==(const Outcome& a, const Outcome& b)
{
    return a.code == b.code && a.why == b.why && a.status == b.status && a.body == b.body &&
           a.endedBeforeTheClose == b.endedBeforeTheClose;
}

std::ostream& operator<<(std::ostream& os, const Outcome& o)
{
    return os << "code " << o.code << " why \"" << o.why << "\" status " << o.status << " body \"" << o.body
              << "\"" << (o.endedBeforeTheClose ? " (ended before the close)" : "");
}

// Feeds `raw` in the given reads, then the close (when the reply still reads on).
Outcome Read(const std::string& raw, const std::vector<size_t>& cuts, size_t bodyLimit)
{
    Outcome out;
    HttpReplyReader reader(&out.body, nullptr, bodyLimit, &out.status);
    size_t from = 0;
    std::vector<size_t> ends = cuts;
    ends.push_back(raw.size());
    for (const size_t to : ends) {
        reader.Take(raw.data() + from, to - from);
        from = to;
    }
    out.endedBeforeTheClose = reader.Now() != HttpReplyReader::State::Reading;
    reader.AtEnd();
    out.code = reader.Code();
    out.why = reader.Why();
    return out;
}

}  // namespace

TEST(HttpReplyReader, ReadsTheSameWhereverTheReadsEnd)
{
    struct Case {
        const char* name;
        std::string raw;
        size_t bodyLimit;
        Outcome expected;
    };
    const size_t ample = 1 << 20;
    std::string interims;
    for (int i = 0; i <= HttpReplyReader::kMaxInterim; ++i)
        interims += "HTTP/1.1 100 Continue\r\n\r\n";
    const Case cases[] = {
        {"length", "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello", ample, {0, "", 200, "hello", true}},
        {"bytes past the length", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nokEXTRA", ample,
         {0, "", 200, "ok", true}},
        {"chunked, extension and trailer",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3;x=y\r\nabc\r\n2\r\nde\r\n0\r\nX-T: 1\r\n\r\n", ample,
         {0, "", 200, "abcde", true}},
        {"interim replies, LF line ends", "HTTP/1.1 100 Continue\n\nHTTP/1.1 103 Early\nLink: x\n\nHTTP/1.0 201 Made\n"
         "Content-Length: 2\n\nok", ample, {0, "", 201, "ok", true}},
        {"up to the close", "HTTP/1.0 200 OK\r\n\r\nbody up to the close", ample,
         {0, "", 200, "body up to the close", false}},
        {"header cut by the close", "HTTP/1.0 200 OK\r\nX-A: 1", ample, {0, "", 200, "", false}},
        {"nothing", "", ample, {HttpError::kNothingReceived, "", -1, "", false}},
        {"no whole status line", "HTTP/1.0 20", ample, {HttpError::kNothingReceived, "", -1, "", false}},
        {"not HTTP", "HTTX/1.0 200 OK\r\n\r\n", ample, {HttpError::kUnsupportedProtocol, "", -1, "", true}},
        {"two-digit status", "HTTP/1.0 42 Odd\r\n\r\n", ample, {HttpError::kUnsupportedProtocol, "", -1, "", true}},
        {"bad length", "HTTP/1.0 200 OK\r\nContent-Length: x\r\n\r\nabc", ample,
         {HttpError::kBadReply, "", 200, "", true}},
        {"one interim reply too many", interims, ample,
         {HttpError::kBadReply, HttpReplyReader::kTooManyInterim, 100, "", true}},
        {"unknown transfer coding", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nokok", ample,
         {HttpError::kBadEncoding, "", 200, "", true}},
        {"cut short", "HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\nabc", ample,
         {HttpError::kPartialBody, "", 200, "abc", false}},
        {"chunk cut short", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nab", ample,
         {HttpError::kPartialBody, "", 200, "ab", false}},
        {"broken chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n", ample,
         {HttpError::kReceiveFailed, "a broken chunk", 200, "", true}},
        {"announced over the limit", "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello", 4,
         {HttpError::kBodyTooLarge, "", 200, "", true}},
        {"chunks over the limit", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
         3, {HttpError::kBodyTooLarge, "", 200, "abc", true}},
        {"exactly the limit, up to the close", "HTTP/1.0 200 OK\r\n\r\nabcd", 4, {0, "", 200, "abcd", false}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Read(c.raw, {}, c.bodyLimit), c.expected) << c.name << ", at once";
        for (size_t cut = 0; cut <= c.raw.size(); ++cut)
            EXPECT_EQ(Read(c.raw, {cut}, c.bodyLimit), c.expected) << c.name << ", cut at " << cut;
        std::vector<size_t> everyByte;
        for (size_t at = 1; at < c.raw.size(); ++at)
            everyByte.push_back(at);
        EXPECT_EQ(Read(c.raw, everyByte, c.bodyLimit), c.expected) << c.name << ", a byte a read";
    }
}
