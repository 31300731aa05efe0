// vudazur-backend: a stand-in for the backend's configuration service, for commissioning,
// demos and tests.
//
//   vudazur-backend [--home DIR] [--port 6005] [--listen 127.0.0.1] --sections FILE
//                   [--code N] [--delay-ms N]
//
// Answers every configuration pull (an HTTP POST whose body is the request envelope) with
// the sections of FILE, a JSON object mapping a section key to the section's text (a string)
// or to a JSON value (sent as its JSON text), in the backend's reply envelope enciphered with
// the message key of DIR/message.key (DIR defaults to this program's folder). FILE is read
// again for every request. --code makes the reply carry that "code" (no payload when it is
// not 0); --delay-ms waits that long before answering. One line per request on stdout.

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>

#include <json/value.h>

#include "backend/AesCipher.h"
#include "backend/MessageKey.h"
#include "shell/files/FileUtil.h"
#include "shell/text/JsonUtil.h"
#include "shell/files/Paths.h"

namespace {

// Runs a small single-threaded HTTP server that answers each POST with an enciphered set of
// configuration sections. At start the key and the sections file are loaded once, so that a bad
// setup ends the program before the port is opened. After that, connections are taken strictly one
// by one: the request is read and described, the optional delay passes, the sections are loaded
// afresh, and the reply goes out. Each connection carries one request and is then half-closed,
// drained and closed. A slow peer or a long delay therefore holds up the peers waiting behind it.
constexpr size_t kMaxHeader = 16 * 1024;
// The largest Content-Length that ReadRequest accepts; a greater one is answered with 413 before
// the rest of the body is read.
constexpr size_t kMaxBody = 1024 * 1024;
constexpr size_t kMaxDrain = 8 * 1024 * 1024;
constexpr size_t kMaxSectionsFile = 16 * 1024 * 1024;
// Applies to each single recv or send, not to the request as a whole, so a peer that keeps
// trickling bytes can take longer than this.
constexpr int kIoTimeoutSec = 10;

// The defaults stand for options not given. An empty home keeps the program's own folder, and an
// empty sections is what ParseArgs reports as the missing required option.
struct Args {
    std::string home;
    std::string listen = "127.0.0.1";
    uint16_t port = 6005;
    std::string sections;
    int32_t code = 0;
    long delayMs = 0;
};

const char kUsage[] =
    "usage: vudazur-backend [--home DIR] [--port 6005] [--listen 127.0.0.1] --sections FILE\n"
    "                       [--code N] [--delay-ms N]\n"
    "  --home DIR       the folder of message.key (it must exist; default: this program's folder)\n"
    "  --port N         the port to listen on (default 6005; 0: any free port, named on the\n"
    "                   first line of output)\n"
    "  --listen ADDR    the IPv4 address to listen on (default 127.0.0.1)\n"
    "  --sections FILE  the sections to serve: a JSON object mapping a section key to its text\n"
    "                   or to a JSON value; read again for every request\n"
    "  --code N         the reply's \"code\" (not 0: a failure reply without sections; may be\n"
    "                   negative)\n"
    "  --delay-ms N     wait N ms before each answer\n"
    "An option's value may not start with '-' (a negative --code aside).\n"
    "\n"
    "FILES\n"
    "  DIR/message.key  the message key the replies are enciphered with (key= and iv=)\n"
    "  FILE             the sections (--sections)\n"
    "\n"
    "ENVIRONMENT\n"
    "  none is read\n"
    "\n"
    "EXIT STATUS\n"
    "  It serves until a signal ends it.\n"
    "  1  the key or FILE cannot be used, the port cannot be opened, or accepting fails\n"
    "  2  a bad command line (a bad --listen address too)\n";

// The whole text has to be one decimal number within lo..hi: "60x", an empty text and a value too
// big for long long all fail. errno is cleared first because strtoll sets it on overflow but never
// resets it. On failure, out keeps its old value.
bool ParseNumber(const char* text, long long lo, long long hi, long long& out)
{
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < lo || v > hi)
        return false;
    out = v;
    return true;
}

// A false result has two meanings: with an empty error, help was asked for and main prints the
// usage and exits 0; with a text in error, the command line is bad and main exits 2. Options are
// applied from left to right, so a repeated one takes its last value.
bool ParseArgs(int argc, char** argv, Args& a, std::string& error)
{
    for (int i = 1; i < argc; ++i) {
        const std::string opt = argv[i];
        if (opt == "--help" || opt == "-h") {
            error.clear();
            return false;
        }
        // The name is checked before its value is looked for, so a mistyped last option is
        // reported as unknown and not as lacking a value. A new option has to be added both here
        // and to the chain of branches below.
        static const char* const kValued[] = {"--home", "--listen", "--sections", "--port", "--code", "--delay-ms"};
        bool valued = false;
        for (const char* known : kValued)
            valued = valued || opt == known;
        if (!valued) {
            error = "unknown option " + opt;
            return false;
        }
        if (i + 1 >= argc) {
            error = "option " + opt + " needs a value";
            return false;
        }
        long long n = 0;
        // A value that starts with '-' is refused (most often the next option, the value
        // forgotten), except a negative reply code.
        if (argv[i + 1][0] == '-' && !(opt == "--code" && ParseNumber(argv[i + 1], INT32_MIN, -1, n))) {
            error = "option " + opt + " needs a value, not \"" + argv[i + 1] + "\" (a value may not start with '-')";
            return false;
        }
        // Steps over the value, so that the loop goes on with the next option.
        const char* val = argv[++i];
        if (opt == "--home") {
            if (!IsFolder(val)) {
                error = "--home " + std::string(val) + ": no such folder";
                return false;
            }
            a.home = val;
        } else if (opt == "--listen") {
            a.listen = val;
        } else if (opt == "--sections") {
            a.sections = val;
        } else if (opt == "--port") {
            if (!ParseNumber(val, 0, 65535, n)) {
                error = "bad port";
                return false;
            }
            a.port = static_cast<uint16_t>(n);
        } else if (opt == "--code") {
            if (!ParseNumber(val, INT32_MIN, INT32_MAX, n)) {
                error = "bad code";
                return false;
            }
            a.code = static_cast<int32_t>(n);
        } else if (opt == "--delay-ms") {
            if (!ParseNumber(val, 0, 3600 * 1000, n)) {
                error = "bad delay";
                return false;
            }
            a.delayMs = static_cast<long>(n);
        } else {
            error = "unknown option " + opt;
            return false;
        }
    }
    if (a.sections.empty()) {
        error = "--sections FILE is required";
        return false;
    }
    return true;
}

// The payload: every member of the sections file, strings as they are, other values as
// their JSON text.
bool LoadPayload(const std::string& path, Json::Value& payload, std::string& error)
{
    std::string text;
    if (!ReadWholeFile(path, text)) {
        error = "cannot read " + path;
        return false;
    }
    if (text.size() > kMaxSectionsFile) {
        error = path + " is too large";
        return false;
    }
    Json::Value root;
    if (!ParseJson(text, root) || !root.isObject()) {
        error = path + " is not a JSON object";
        return false;
    }
    // The caller's payload is replaced only once the file has been read and parsed; the failures
    // above leave it as it was.
    payload = Json::Value(Json::objectValue);
    for (const auto& name : root.getMemberNames()) {
        const Json::Value& v = root[name];
        // A string is already the section's text; writing it as JSON would wrap it in a second
        // pair of quotes.
        if (v.isString()) {
            payload[name] = v;
        } else {
            // For example, a member {"a":1} is sent as the seven-character string {"a":1}. The
            // pop_back relies on WriteCompactJson ending its text with a line feed; without one it
            // would cut off the closing brace.
            std::string json = WriteCompactJson(v);
            json.pop_back();  // the final line feed
            payload[name] = json;
        }
    }
    return true;
}

std::string Stamp()
{
    char buf[32];
    const std::time_t now = std::time(nullptr);
    std::tm tm {};
    localtime_r(&now, &tm);
    std::strftime(buf, sizeof(buf), "%H:%M:%S", &tm);
    return buf;
}

// The flush matters when stdout is a pipe or a file, where output is otherwise held back in a
// buffer: a script waiting for the line that names the port would not see it in time.
void Line(const std::string& text)
{
    std::fprintf(stdout, "%s %s\n", Stamp().c_str(), text.c_str());
    std::fflush(stdout);
}

// send may take only part of the data, so the loop goes on from the bytes already accepted. An
// interrupted call is repeated; an error or the send timeout ends it with false. MSG_NOSIGNAL
// turns a vanished peer into an error return instead of SIGPIPE.
bool SendAll(int fd, const std::string& data)
{
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n <= 0) {
            if (n < 0 && errno == EINTR)
                continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// Content-Length is the size of body in bytes, and Connection: close tells the client that no
// second request will be read on this connection.
void Reply(int fd, int status, const char* reason, const std::string& body)
{
    std::string head = "HTTP/1.0 " + std::to_string(status) + " " + reason + "\r\n";
    head += "Content-Type: application/json\r\n";
    head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    head += "Connection: close\r\n\r\n";
    SendAll(fd, head + body);
}

// Reads one request: the head up to the blank line and a body of Content-Length bytes.
// False with a status to answer when it is malformed or too large.
bool ReadRequest(int fd, std::string& method, std::string& target, std::string& body, int& status)
{
    std::string data;
    size_t headEnd = std::string::npos;
    char buf[4096];
    while (headEnd == std::string::npos) {
        const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            status = 0;  // the peer went away or stalled: no answer
            return false;
        }
        data.append(buf, static_cast<size_t>(n));
        // The whole buffer is searched again after each read, because the four bytes of the blank
        // line may be split between two reads.
        headEnd = data.find("\r\n\r\n");
        if (headEnd == std::string::npos && data.size() > kMaxHeader) {
            status = 431;
            return false;
        }
    }
    const std::string head = data.substr(0, headEnd);
    // The last read may have gone past the head; those bytes are the start of the body and must be
    // kept.
    body = data.substr(headEnd + 4);
    // For "POST /x HTTP/1.1" the spaces are at 4 and 7, so the method is "POST" and the target,
    // two characters from position 5, is "/x".
    const size_t sp1 = head.find(' ');
    const size_t sp2 = sp1 == std::string::npos ? std::string::npos : head.find(' ', sp1 + 1);
    if (sp2 == std::string::npos) {
        status = 400;
        return false;
    }
    method = head.substr(0, sp1);
    target = head.substr(sp1 + 1, sp2 - sp1 - 1);

    // Stays 0 when there is no Content-Length header, and the body then ends up empty.
    size_t length = 0;
    // pos always stands on the line break before the next header, which is why each line starts at
    // pos + 2. The first break ends the request line, so that line is never taken for a header. On
    // the last header next is npos, which ends the loop.
    size_t pos = head.find("\r\n");
    while (pos != std::string::npos && pos < head.size()) {
        const size_t next = head.find("\r\n", pos + 2);
        const std::string line = head.substr(pos + 2, (next == std::string::npos ? head.size() : next) - pos - 2);
        pos = next;
        const size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        std::string name = line.substr(0, colon);
        for (auto& c : name)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (name == "content-length") {
            long long n = 0;
            std::string value = line.substr(colon + 1);
            // A value of blanks only is emptied here: the search yields npos, and erasing that
            // many characters removes them all. ParseNumber then refuses the empty text, so it
            // gets 413 like a negative or oversized length.
            value.erase(0, value.find_first_not_of(" \t"));
            value.erase(value.find_last_not_of(" \t") + 1);
            if (!ParseNumber(value.c_str(), 0, static_cast<long long>(kMaxBody), n)) {
                status = 413;
                return false;
            }
            length = static_cast<size_t>(n);
        }
    }
    while (body.size() < length) {
        const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            status = 0;
            return false;
        }
        body.append(buf, static_cast<size_t>(n));
    }
    // Cuts off bytes that arrived beyond the announced length.
    body.resize(length);
    return true;
}

// What the request asked for, for the request line on stdout.
std::string DescribeRequest(const std::string& body, const MessageKey& key)
{
    // The result is only for the log: a body that is not JSON or cannot be deciphered is named as
    // such here, and Serve still answers it in the usual way.
    Json::Value envelope;
    if (!ParseJson(body, envelope))
        return "request=not-json";
    const std::string info = GetJsonString(envelope, "info", "");
    Json::Value inner;
    if (info.empty() || !ParseJson(AesDecrypt(16, key.key, key.iv, info, kAesModeCfb, false), inner))
        return "request=undecipherable";
    std::string text = "action=" + std::to_string(GetJsonInt(inner, "action", -1)) + " key_list=";
    // Each level is checked before it is indexed, since jsoncpp's lookup by name is only valid on
    // an object or null. A missing member reads as null and fails the next check, leaving
    // key_list= empty.
    if (inner.isObject() && inner["body"].isObject() && inner["body"]["key_list"].isArray()) {
        const Json::Value& list = inner["body"]["key_list"];
        for (Json::ArrayIndex i = 0; i < list.size(); ++i) {
            if (i)
                text += ",";
            // A list of "voice_call" and 7 is shown as voice_call,?.
            text += list[i].isString() ? list[i].asString() : "?";
        }
    }
    return text;
}

void Serve(int fd, const std::string& peer, const Args& args, const MessageKey& key)
{
    std::string method, target, body;
    int status = 0;
    if (!ReadRequest(fd, method, target, body, status)) {
        // Status 0 means the peer closed, failed or timed out in mid-request, so nothing is sent
        // back; other values are the HTTP status to answer with.
        if (status != 0) {
            Reply(fd, status, "Bad Request", "");
            Line(peer + " rejected: status " + std::to_string(status));
        } else {
            Line(peer + " closed without a request");
        }
        return;
    }
    if (method != "POST") {
        Reply(fd, 405, "Method Not Allowed", "");
        Line(peer + " " + method + " " + target + " -> 405");
        return;
    }
    // Described before the delay, but logged only after the reply has been sent, in a single line
    // with the outcome.
    const std::string what = DescribeRequest(body, key);
    if (args.delayMs > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(args.delayMs));

    Json::Value reply(Json::objectValue);
    reply["code"] = args.code;
    std::string outcome;
    if (args.code == 0) {
        Json::Value payload;
        std::string error;
        // Read after the delay, so an edit made to the file while a request waits is already in
        // its answer.
        if (!LoadPayload(args.sections, payload, error)) {
            // A sections file broken while the program runs does not stop it: this request gets
            // code -1 with the reason, and the next one tries the file again.
            reply["code"] = -1;
            reply["msg"] = "backend simulator: " + error;
            outcome = "code=-1 (" + error + ")";
        } else {
            reply["msg"] = "ok";
            // The same key, iv and mode with which DescribeRequest deciphers the request; the
            // client must use them too.
            reply["info"] = AesEncrypt(16, key.key, key.iv, WriteCompactJson(payload), kAesModeCfb, false);
            outcome = "code=0 sections=" + std::to_string(payload.size());
        }
    } else {
        reply["msg"] = "simulated failure";
        outcome = "code=" + std::to_string(args.code);
    }
    // The HTTP status is 200 for simulated failures as well; only the code inside the JSON tells
    // the client how the pull went.
    Reply(fd, 200, "OK", WriteCompactJson(reply));
    Line(peer + " " + method + " " + target + " " + what + " -> " + outcome);
}

}  // namespace

int main(int argc, char** argv)
{
    Args args;
    std::string error;
    if (!ParseArgs(argc, argv, args, error)) {
        if (error.empty()) {
            std::fputs(kUsage, stdout);
            return 0;
        }
        std::fprintf(stderr, "vudazur-backend: %s\nSee 'vudazur-backend --help'.\n", error.c_str());
        return 2;
    }
    // Sends already suppress the signal by flag; this also covers stdout, where writing a log line
    // to a pipe whose reader has gone would otherwise end the program.
    std::signal(SIGPIPE, SIG_IGN);
    // Has to come before GetModuleFolder below, which is how --home decides where the key is
    // looked for.
    if (!args.home.empty())
        SetModuleFolderOverride(args.home);
    const std::string keyPath = GetModuleFolder() + "message.key";
    MessageKey key;
    if (!LoadMessageKey(keyPath, key, error)) {
        std::fprintf(stderr, "vudazur-backend: no message key in %s: %s\n", keyPath.c_str(), error.c_str());
        return 1;
    }
    // This copy serves only to check the file at start and to count its sections for the first
    // line; Serve loads its own for each reply.
    Json::Value payload;
    if (!LoadPayload(args.sections, payload, error)) {
        std::fprintf(stderr, "vudazur-backend: %s\n", error.c_str());
        return 1;
    }

    const int srv = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (srv < 0) {
        std::perror("vudazur-backend: socket");
        return 1;
    }
    // Lets a restarted program bind the port again while connections of the previous run are still
    // in TIME_WAIT.
    int one = 1;
    ::setsockopt(srv, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(args.port);
    // inet_pton takes only a dotted IPv4 address, so a name such as localhost is refused, with the
    // status of a bad command line.
    if (::inet_pton(AF_INET, args.listen.c_str(), &addr.sin_addr) != 1) {
        std::fprintf(stderr, "vudazur-backend: bad listen address %s\n", args.listen.c_str());
        return 2;
    }
    if (::bind(srv, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(srv, 16) != 0) {
        std::fprintf(stderr, "vudazur-backend: cannot listen on %s:%u: %s (errno %d)\n", args.listen.c_str(),
                     static_cast<unsigned>(args.port), std::strerror(errno), errno);
        return 1;
    }
    // With --port 0 the system picks the port; asking the socket for its address gives the real
    // number to print.
    socklen_t len = sizeof(addr);
    ::getsockname(srv, reinterpret_cast<sockaddr*>(&addr), &len);
    Line("listening on " + args.listen + ":" + std::to_string(ntohs(addr.sin_port)) + " with " +
         std::to_string(payload.size()) + " sections from " + args.sections);

    for (;;) {
        sockaddr_in from {};
        socklen_t fromLen = sizeof(from);
        const int fd = ::accept4(srv, reinterpret_cast<sockaddr*>(&from), &fromLen, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE)
                continue;
            std::perror("vudazur-backend: accept");
            return 1;
        }
        // Without these limits one silent peer would block the only thread, and with it every
        // later connection, for good.
        timeval tv {};
        tv.tv_sec = kIoTimeoutSec;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
        char ip[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &from.sin_addr, ip, sizeof(ip));
        Serve(fd, std::string(ip) + ":" + std::to_string(ntohs(from.sin_port)), args, key);
        ::shutdown(fd, SHUT_WR);
        // Drain what the peer may still send (bounded) so that the close is clean.
        char sink[4096];
        // Closing a socket with unread input makes TCP send a reset, which can cost the peer a
        // reply it has not read yet. That is most likely after a rejected request, whose remaining
        // bytes were never read.
        size_t drained = 0;
        // The reply is already out, so a pause of 200 ms is enough to stop waiting; the earlier
        // ten seconds would hold up the next peer.
        timeval shortTv {};
        shortTv.tv_usec = 200 * 1000;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &shortTv, sizeof(shortTv));
        // Ends when the peer closes, on an error, after 200 ms without data, or once more than
        // kMaxDrain bytes have been thrown away.
        for (;;) {
            const ssize_t n = ::recv(fd, sink, sizeof(sink), 0);
            if (n <= 0 || (drained += static_cast<size_t>(n)) > kMaxDrain)
                break;
        }
        ::close(fd);
    }
}
