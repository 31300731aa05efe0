// vudazur-send: makes a terminal speak. Builds a voice request {"action":N,"body":{...}},
// enciphers it with the installation's message key exactly as a peer does, and sends it
// over TCP (7706) or as an HTTP POST (7707).
//
//   vudazur-send [--http] [--host H] [--port P] [--home DIR | --key-file F] [--plain]
//                [--print] ACTION [NAME=VALUE ...]
//
// Exit 0 when the request was sent (HTTP: answered 200), otherwise a message and 1 (2 for
// a usage error: an option's value missing or starting with '-', a --home folder that does
// not exist).

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include <json/value.h>

#include "backend/AesCipher.h"
#include "backend/MessageKey.h"
#include "shell/text/JsonUtil.h"
#include "shell/files/Paths.h"
#include "shell/text/TextConv.h"

namespace {

// Limit in milliseconds for one wait on the terminal. WaitFd hands it to poll as it is, while
// Connect divides it by 1000 for the socket options: 5000 gives 5 whole seconds. A value below
// 1000 would give 0 there, which switches those socket time-outs off.
constexpr int kTimeoutMs = 5000;

const char kUsage[] =
    "Usage: vudazur-send [--http] [--host H] [--port P] [--home DIR | --key-file F] [--plain]\n"
    "                    [--print] ACTION [NAME=VALUE ...]\n"
    "  ACTION        the action code: 3101 (configuration changed, key=...), 4001 (role=...),\n"
    "                4002/4004/4005 (role=... seat=...), 4003 (voice_code=...)\n"
    "  NAME=VALUE    a member of the request body (a text)\n"
    "  --http        send an HTTP POST (default port 7707) instead of TCP (default port 7706)\n"
    "  --host H      the terminal's address (default 127.0.0.1)\n"
    "  --port P      the port\n"
    "  --home DIR    the terminal's program folder, which holds message.key (default: see\n"
    "                FILES)\n"
    "  --key-file F  the key file itself\n"
    "  --plain       send the request unenciphered (terminals with socketnomm=1)\n"
    "  --print       write the request as it would go on the wire to standard output\n"
    "                instead of sending it\n"
    "An option's value may not start with '-'.\n"
    "Examples:\n"
    "  vudazur-send --home build/demo 4002 role=1 seat=1012\n"
    "  vudazur-send --home build/demo --http 3101 key=voice_daily\n"
    "\n"
    "FILES\n"
    "  DIR/message.key   the message key (lines key= and iv=), as the terminal and its peers\n"
    "                    hold it; DIR is --home (it must exist); --key-file names the file\n"
    "                    itself; not read with --plain\n"
    "  /var/lib/vudazuruzorav/message.key\n"
    "                    the default when this program is installed in /usr/bin, /usr/sbin,\n"
    "                    /bin, /sbin or /usr/local/bin: the service program's key, readable by\n"
    "                    its user (vudazuruzorav) and root; an installed window program's\n"
    "                    folder is given with --home ~/.local/share/vudazuruzorav\n"
    "  message.key beside this program  the default otherwise (a build tree)\n"
    "\n"
    "ENVIRONMENT\n"
    "  LANG, LC_ALL, LC_CTYPE  the charset of the NAME=VALUE texts: an enciphered request\n"
    "                    carries them converted to UTF-8, a --plain one as they are\n"
    "\n"
    "EXIT STATUS\n"
    "  0  the request was sent (HTTP: the terminal answered 200); with --print: written\n"
    "  1  the key cannot be used, the terminal cannot be reached, or it did not answer 200\n"
    "  2  a bad command line\n";

// Filled by ParseArgs and only read afterwards. Port 0 and an empty home or keyFile mean "not
// given". The body keeps the members in command-line order, repeats included; when BuildMessage
// copies them into a JSON object, the last value of a repeated name wins.
struct Args {
    bool http = false;
    bool plain = false;
    bool print = false;
    std::string host = "127.0.0.1";
    int port = 0;
    std::string home;
    std::string keyFile;
    int action = 0;
    std::vector<std::pair<std::string, std::string>> body;
};

// Accepts the text only if all of it is one decimal number within lo..hi: "80" passes, "80x" fails
// because strtol stops at the x. `out` is left untouched on failure.
bool ParseInt(const char* text, long lo, long hi, long& out)
{
    char* end = nullptr;
    // strtol sets errno on overflow but never clears it, so a value left by an earlier call would
    // make a good number look bad.
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || errno != 0 || v < lo || v > hi)
        return false;
    out = v;
    return true;
}

// Options count only before the action. After it every argument must be NAME=VALUE, so "4002
// --print" is refused for want of a '='. On false, `error` holds the message and `a` may be partly
// filled.
bool ParseArgs(int argc, char** argv, Args& a, std::string& error)
{
    bool haveAction = false;
    for (int i = 1; i < argc; ++i) {
        const std::string s = argv[i];
        // A value that starts with '-' is refused: it is most often the next option, the
        // value forgotten.
        auto value = [&](std::string& out) {
            if (i + 1 >= argc) {
                error = "option " + s + " needs a value";
                return false;
            }
            if (argv[i + 1][0] == '-') {
                error = "option " + s + " needs a value, not \"" + argv[i + 1] + "\" (a value may not start with '-')";
                return false;
            }
            // Advancing the loop's own index consumes the value, so the next round starts at the
            // argument after it.
            out = argv[++i];
            return true;
        };
        std::string v;
        if (!haveAction && s == "--http") {
            a.http = true;
        } else if (!haveAction && s == "--plain") {
            a.plain = true;
        } else if (!haveAction && s == "--print") {
            a.print = true;
        } else if (!haveAction && s == "--host") {
            if (!value(a.host))
                return false;
        } else if (!haveAction && s == "--port") {
            long p = 0;
            if (!value(v))
                return false;
            // 0 is outside the range, which keeps it free to mean that no --port was given.
            if (!ParseInt(v.c_str(), 1, 65535, p)) {
                error = "bad port: " + v;
                return false;
            }
            a.port = static_cast<int>(p);
        } else if (!haveAction && s == "--home") {
            if (!value(a.home))
                return false;
            // Checked while parsing, so that a mistyped folder ends as a usage error (2) and not
            // as a key failure (1).
            if (!IsFolder(a.home)) {
                error = "--home " + a.home + ": no such folder";
                return false;
            }
        } else if (!haveAction && s == "--key-file") {
            if (!value(a.keyFile))
                return false;
        } else if (!haveAction) {
            long act = 0;
            // Whatever is no known option must be the action, so an unknown option such as "--foo"
            // also ends here, as a bad number. The 32-bit bounds make the cast to int below
            // lossless.
            if (!ParseInt(s.c_str(), INT32_MIN, INT32_MAX, act)) {
                error = "bad option or action: " + s;
                return false;
            }
            a.action = static_cast<int>(act);
            haveAction = true;
        } else {
            // Splits at the first '=' only: "key=a=b" gives the name "key" and the value "a=b".
            // "key=" is a member with an empty text, while "=x" has no name and is refused.
            const auto eq = s.find('=');
            if (eq == std::string::npos || eq == 0) {
                error = "body members are NAME=VALUE, got: " + s;
                return false;
            }
            a.body.emplace_back(s.substr(0, eq), s.substr(eq + 1));
        }
    }
    if (!haveAction) {
        error = "no action given";
        return false;
    }
    // Tested after the loop, so that the order of the two options does not matter.
    if (!a.home.empty() && !a.keyFile.empty()) {
        error = "--home and --key-file exclude each other";
        return false;
    }
    // The default depends on --http, which may come after other options, so it can be chosen only
    // once all are read.
    if (a.port == 0)
        a.port = a.http ? 7707 : 7706;
    return true;
}

// The request text as it goes on the wire.
bool BuildMessage(const Args& a, std::string& out, std::string& error)
{
    // The action is a JSON number, but the members are texts even when they look like numbers:
    // "4002 role=1" gives "action":4002 and "role":"1".
    Json::Value inner(Json::objectValue);
    inner["action"] = a.action;
    Json::Value body(Json::objectValue);
    for (const auto& m : a.body)
        // Enciphered requests carry UTF-8; a plain request is written in the local charset.
        body[a.plain ? m.first : AnsiToUtf8(m.first)] = a.plain ? m.second : AnsiToUtf8(m.second);
    inner["body"] = body;
    const std::string innerText = WriteCompactJson(inner);
    if (a.plain) {
        out = innerText;
        return true;
    }
    // The key file is looked for in this order: --key-file, then message.key in --home, then
    // message.key in the default folder.
    std::string keyPath = a.keyFile;
    if (keyPath.empty()) {
        // The terminal's program folder, found as vudazur-logcat and the service find it.
        std::string folder = a.home.empty() ? ToolDefaultFolder() : a.home;
        if (folder.empty()) {
            error = "the terminal's program folder is not known; give it with --home DIR";
            return false;
        }
        if (folder.back() != '/')
            folder.push_back('/');
        keyPath = folder + "message.key";
    }
    MessageKey key;
    std::string why;
    if (!LoadMessageKey(keyPath, key, why)) {
        // LoadMessageKey gives its reason as text only, so missing rights are recognised by the
        // system's wording for EACCES inside it. The hint appears only as long as that wording is
        // part of the reason.
        const bool denied = why.find(std::strerror(EACCES)) != std::string::npos;
        error = "cannot use the key file " + keyPath + ": " + why +
                (denied ? " (the key is readable only by the terminal's user and root: run vudazur-send as one "
                          "of them)"
                        : a.home.empty() && a.keyFile.empty() ? " (give the terminal's folder with --home DIR)" : "");
        return false;
    }
    // Only the inner text is enciphered; the envelope around it stays readable JSON with the
    // single member "info". Action and body therefore both travel inside the cipher text.
    Json::Value envelope(Json::objectValue);
    envelope["info"] = AesEncrypt(16, key.key, key.iv, innerText, kAesModeCfb, false);
    out = WriteCompactJson(envelope);
    return true;
}

// Waits until the socket is ready for `events`; false on time-out or error.
bool WaitFd(int fd, short events)
{
    struct pollfd p {fd, events, 0};
    int r;
    do {
        // A signal restarts the wait with the full time. A result above 0 can also mean a hang-up
        // or an error on the socket, which the caller then learns from recv.
        r = ::poll(&p, 1, kTimeoutMs);
    } while (r < 0 && errno == EINTR);
    return r > 0;
}

// Returns a connected socket that the caller must close, or -1 with no socket left open.
int Connect(const Args& a, std::string& error)
{
    struct addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* res = nullptr;
    const std::string port = std::to_string(a.port);
    const int gai = ::getaddrinfo(a.host.c_str(), port.c_str(), &hints, &res);
    if (gai != 0) {
        error = "cannot resolve " + a.host + ": " + ::gai_strerror(gai);
        return -1;
    }
    int fd = -1;
    // Tries the resolved addresses, IPv4 or IPv6, in the order given until one connects. Each
    // failed connect overwrites `error`, so the last one is reported.
    for (auto* ai = res; ai != nullptr; ai = ai->ai_next) {
        fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0)
            continue;
        if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0)
            break;
        // The text is built before close, which may change errno.
        error = std::string("cannot connect to ") + a.host + ":" + port + ": " + std::strerror(errno);
        ::close(fd);
        fd = -1;
    }
    ::freeaddrinfo(res);
    if (fd >= 0) {
        // Set only after connecting, so these limits cover sending and receiving, not the connect
        // above.
        struct timeval tv {kTimeoutMs / 1000, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    }
    return fd;
}

bool SendAll(int fd, const std::string& data, std::string& error)
{
    size_t off = 0;
    while (off < data.size()) {
        // send may take only part of the data, hence the running offset. With MSG_NOSIGNAL a
        // connection closed by the peer comes back as an error instead of a SIGPIPE that would end
        // the program.
        const ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            error = std::string("send failed: ") + std::strerror(errno);
            return false;
        }
        off += static_cast<size_t>(n);
    }
    return true;
}

// No reply is read, so 0 means that the message was handed over for sending, not that the terminal
// accepted it.
int SendTcp(const Args& a, const std::string& msg)
{
    std::string error;
    const int fd = Connect(a, error);
    if (fd < 0) {
        std::fprintf(stderr, "vudazur-send: %s\n", error.c_str());
        return 1;
    }
    const bool ok = SendAll(fd, msg, error);
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
    if (!ok) {
        std::fprintf(stderr, "vudazur-send: %s\n", error.c_str());
        return 1;
    }
    return 0;
}

int SendHttp(const Args& a, const std::string& msg)
{
    std::string error;
    const int fd = Connect(a, error);
    if (fd < 0) {
        std::fprintf(stderr, "vudazur-send: %s\n", error.c_str());
        return 1;
    }
    std::string request = "POST / HTTP/1.1\r\nHost: " + a.host + ":" + std::to_string(a.port) +
                          "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(msg.size()) +
                          "\r\nConnection: close\r\n\r\n" + msg;
    if (!SendAll(fd, request, error)) {
        ::close(fd);
        std::fprintf(stderr, "vudazur-send: %s\n", error.c_str());
        return 1;
    }
    // The status line is all we need.
    std::string reply;
    char buf[1024];
    // The line end may be split between two reads, so the whole reply is searched each time. The
    // size test bounds a reply without a line end: at most 8191 + 1024 = 9215 bytes are held.
    while (reply.find("\r\n") == std::string::npos && reply.size() < 8192) {
        if (!WaitFd(fd, POLLIN)) {
            ::close(fd);
            std::fprintf(stderr, "vudazur-send: no answer from %s:%d within %d ms\n", a.host.c_str(), a.port,
                         kTimeoutMs);
            return 1;
        }
        const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
        if (n < 0 && errno == EINTR)
            continue;
        // A closed connection and a receive error both end the loop; what has arrived by then is
        // judged below.
        if (n <= 0)
            break;
        reply.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    const auto eol = reply.find("\r\n");
    if (eol == std::string::npos) {
        std::fprintf(stderr, "vudazur-send: the terminal closed the connection without an answer "
                             "(request rejected: wrong key, bad message?)\n");
        return 1;
    }
    const std::string status = reply.substr(0, eol);
    // In "HTTP/1.1 200 OK" the first space is at 8, so the three characters from 9 on are
    // compared. Other codes, 204 included, count as failure.
    const auto sp = status.find(' ');
    if (sp == std::string::npos || status.compare(sp + 1, 3, "200") != 0) {
        std::fprintf(stderr, "vudazur-send: the terminal answered: %s\n", status.c_str());
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    // A program starts in the "C" locale; this takes the charset from the environment before
    // BuildMessage converts the texts.
    std::setlocale(LC_CTYPE, "");
    // Help is recognised only as the first argument.
    if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    Args a;
    std::string error;
    if (!ParseArgs(argc, argv, a, error)) {
        std::fprintf(stderr, "vudazur-send: %s\nSee 'vudazur-send --help'.\n", error.c_str());
        return 2;
    }
    std::string msg;
    if (!BuildMessage(a, msg, error)) {
        std::fprintf(stderr, "vudazur-send: %s\n", error.c_str());
        return 1;
    }
    if (a.print) {
        // Written by length and without a line end added, so the output is exactly the message.
        // The flush brings out a write error in time for the exit code.
        std::fwrite(msg.data(), 1, msg.size(), stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    return a.http ? SendHttp(a, msg) : SendTcp(a, msg);
}
