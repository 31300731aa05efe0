/*
 * Runs the terminal's companion programs and plain HTTP requests for tests, and hands back what
 * they printed or answered in small structs. Programs run as child processes with a bounded wait,
 * and failures show in the result, as a nonzero code, a null document or a status of 0. The
 * timetable text is built relative to the current time, and the backend simulator serves such a
 * text from a temporary folder of its own.
 */
#include "TerminalTools.h"

#include <csignal>
#include <ctime>

#include <unistd.h>

#include "InboundHome.h"
#include "shell/text/JsonUtil.h"

namespace vztest {

namespace {

// A JSON string holding `text` (the timetable's members hold JSON text as strings).
std::string Quoted(const std::string& text)
{
    // Only quotes and backslashes are escaped, so the text must hold no control characters:
    // ["08:00"] becomes "[\"08:00\"]".
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

}  // namespace

std::string ClockIn(int minutes)
{
    // The date is dropped, so the clock wraps at midnight: at 23:30, 60 minutes on gives "00:30".
    const time_t at = std::time(nullptr) + static_cast<time_t>(minutes) * 60;
    struct tm local {};
    localtime_r(&at, &local);
    char text[8];
    std::strftime(text, sizeof(text), "%H:%M", &local);
    return text;
}

std::string DemoSectionsAwayFromNow(std::string* inTurnBegin)
{
    // 10 hours on at the earliest: every minute below lies between now + 10 h and now + 12 h,
    // an in-turn window may run over midnight, and none contains now.
    const int base = 10 * 60;
    // At 09:00 the base is 19:00: this entry gets 19:00, 19:10 and 19:20, the next 19:30, and the
    // windows run 19:40-20:10 and 20:20-20:50.
    const std::string timed = "[\"" + ClockIn(base) + "\",\"" + ClockIn(base + 10) + "\",\"" + ClockIn(base + 20) + "\"]";
    const std::string xiaji = "[\"" + ClockIn(base + 30) + "\"]";
    // Computed once, so that the caller gets the very text in the document even if the minute
    // changes meanwhile.
    const std::string begin = ClockIn(base + 40);
    const std::string slots = "[{\"beginTime\":\"" + begin + "\",\"endTime\":\"" + ClockIn(base + 70) +
                              "\",\"interval\":\"30\"},{\"beginTime\":\"" + ClockIn(base + 80) +
                              "\",\"endTime\":\"" + ClockIn(base + 110) + "\",\"interval\":\"20\"}]";
    if (inTurnBegin)
        *inTurnBegin = begin;
    return R"({"voice_global":{"seatOn":1,"nightOn":1,"beginTime":"22:00","endTime":"06:30","volume":30,"callTimes":1},)"
           R"("voice_call":{},"voice_daily":[)"
           R"({"playType":1,"voiceCode":"attention1","playTimeInterval":)" +
           Quoted(timed) + R"(},{"playType":1,"voiceCode":"xiaji","playTimeInterval":)" + Quoted(xiaji) +
           R"(},{"playType":3,"voiceCode":"tobar2","playTimeInterval":)" + Quoted(slots) + "}]}";
}

BackendSimulator::BackendSimulator(uint16_t port, const std::string& sections)
{
    // Both files must be in place before the program that is pointed at them starts.
    WriteFile(home_ / "message.key", kTestKeyFile);
    WriteFile(home_ / "sections.json", sections);
    child_ = std::make_unique<Child>(std::vector<std::string>{BuildPath("vudazur-backend"), "--home", home_.path(),
                                                              "--port", std::to_string(port), "--sections",
                                                              home_ / "sections.json"});
    listening_ = WaitFor([&] { return child_->Stdout().find("listening on") != std::string::npos; },
                         std::chrono::seconds(20));
}

BackendSimulator::~BackendSimulator()
{
    // Ends the program while its folder still exists, since home_ is destroyed only after this
    // body has run.
    child_->Signal(SIGTERM);
    child_->Wait(std::chrono::seconds(10));
}

StatusRun QueryStatus(const std::string& lockDir)
{
    Child c({BuildPath("vudazur-status"), "--lock-dir", lockDir, "--json"});
    StatusRun r;
    r.code = c.Wait(std::chrono::seconds(20));
    r.out = c.Stdout();
    r.err = c.Stderr();
    // Resets whatever a failed run or parse left, so callers need only test for an object; out and
    // err stay for the failure's text.
    if (r.code != 0 || !ParseJson(r.out, r.json) || !r.json.isObject())
        r.json = Json::Value(Json::nullValue);
    return r;
}

Json::Value WaitStatus(const std::string& lockDir, const std::function<bool(const Json::Value&)>& cond,
                       std::chrono::milliseconds timeout)
{
    Json::Value last;
    WaitFor(
        [&] {
            // Each try replaces the document, so a failed last query returns null even after
            // earlier good ones. The condition is called only with an object.
            last = QueryStatus(lockDir).json;
            return last.isObject() && cond(last);
        },
        timeout);
    return last;
}

SendRun RunSend(const std::string& keyHome, uint16_t port, const std::vector<std::string>& args, bool http)
{
    std::vector<std::string> argv = {BuildPath("vudazur-send"), "--home", keyHome, "--port", std::to_string(port)};
    if (http)
        argv.push_back("--http");
    argv.insert(argv.end(), args.begin(), args.end());
    Child c(argv);
    SendRun r;
    r.code = c.Wait(std::chrono::seconds(10));
    r.err = c.Stderr();
    return r;
}

HttpResponse HttpRequest(uint16_t port, const std::string& method, const std::string& target, const std::string& body)
{
    HttpResponse r;
    const int fd = Connect(port);
    if (fd < 0)
        return r;
    // "Connection: close" asks the peer to close after its answer, which is what ends the read
    // below.
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: terminal\r\nConnection: close\r\n";
    if (!body.empty())
        req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n" + body;
    SendAll(fd, req);
    const std::string all = inboundtest::ReadUntilClose(fd, std::chrono::seconds(10));
    ::close(fd);
    // Without the blank line the whole text becomes the head and the body stays empty.
    const size_t split = all.find("\r\n\r\n");
    r.head = all.substr(0, split);
    r.body = split == std::string::npos ? std::string() : all.substr(split + 4);
    // In "HTTP/1.1 200 OK" the code is the three characters from index 9.
    if (all.rfind("HTTP/1.1 ", 0) == 0)
        r.status = std::stoi(all.substr(9, 3));
    return r;
}

double MetricSample(const std::string& metrics, const std::string& series)
{
    // The newline and the space pin the match to a whole series name, so "calls" does not find
    // "calls_total".
    const size_t at = metrics.find("\n" + series + " ");
    if (at == std::string::npos)
        return -1;
    // The 2 skips that newline and space: with "up" found at 10, the number starts at 14.
    return std::stod(metrics.substr(at + series.size() + 2));
}

}  // namespace vztest
