// vudazur-status: asks the running terminal what it is doing, over its control socket (the
// local socket beside the single-instance lock, the one a second launch uses), and prints
// the answer: a readable text, or with --json the JSON line as received. A socket served by
// a process of another user (not root, this user or the terminal's group) is not asked.
//
//   vudazur-status [--lock-dir DIR] [--json]
//
// Exit 0 with the status; 1 when no terminal runs or it does not answer (a message on
// standard error); 2 for a usage error.

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <cwchar>
#include <string>
#include <sys/stat.h>

#include <json/value.h>

#include "shell/instance/ControlSocket.h"
#include "shell/instance/PeerTrust.h"
#include "shell/instance/SingleInstance.h"
#include "shell/text/JsonUtil.h"
#include "shell/text/TextConv.h"

namespace {

const char kUsage[] =
    "Usage: vudazur-status [--lock-dir DIR] [--json]\n"
    "Asks the terminal that runs on this machine (VuDazurUzorav or vudazuruzoravd) for its\n"
    "state and prints it: version and uptime; whether the TCP and HTTP ports and the status\n"
    "listener's port listen (a port taken at the start is named, and tried again every 30 s);\n"
    "the backend address, the last configuration pull (time, result, error text) and whether\n"
    "the message key is loaded; the loudspeaker chosen (and whether it is present) and the one\n"
    "announcements go to (open, or closed while idle, or none with the reason); the volume as\n"
    "it plays and the quiet period; the announcement playing and the queue; the last\n"
    "announcements (origin, codes, start, duration, outcome: played, clip missing with the\n"
    "files, no loudspeaker with the device's error, stopped); the timetable with the next\n"
    "time the tick speaks each entry. Times are local times. Controls that set the direction\n"
    "of text (a right-to-left override) are shown as \\u202E and the like, so that a text\n"
    "from a peer cannot turn what follows it around.\n"
    "  --json          print the terminal's answer, one JSON line, as received\n"
    "  --lock-dir DIR  the folder of the terminal's single-instance lock and control socket\n"
    "                  (a terminal started with the same --lock-dir; default\n"
    "                  /run/vudazuruzorav, or /run/lock where that folder does not exist)\n"
    "  --help          print this text and exit\n"
    "\n"
    "FILES\n"
    "  /run/vudazuruzorav/{05FB1683-A55A-41BE-BCCE-F78941B52998}.sock\n"
    "                  the running terminal's control socket (in /run/lock/ where\n"
    "                  /run/vudazuruzorav does not exist); only the terminal's own user and\n"
    "                  root are answered, and only a terminal of root, this user or the group\n"
    "                  vudazuruzorav is believed\n"
    "\n"
    "ENVIRONMENT\n"
    "  TZ              the time zone of the times printed\n"
    "  LC_CTYPE, LANG  the character set of the text printed (--json is always UTF-8)\n"
    "\n"
    "EXIT STATUS\n"
    "  0  the status was printed\n"
    "  1  no terminal is running, it refused the request, it did not answer, or the\n"
    "     socket is served by another user's process\n"
    "  2  a usage error\n";

// An empty lockDir means that the option was not given, since ParseArgs refuses an empty value for
// it.
struct Args {
    bool json = false;
    std::string lockDir;
};

// Stops at the first bad argument with error set. --help doesn't end the loop, so "--help --bogus"
// is still a usage error; main therefore looks at the return value before it looks at help.
bool ParseArgs(int argc, char** argv, Args& a, bool& help, std::string& error)
{
    for (int i = 1; i < argc; ++i) {
        const std::string s = argv[i];
        if (s == "--help" || s == "-h") {
            help = true;
        } else if (s == "--json") {
            a.json = true;
        } else if (s == "--lock-dir") {
            // The index is tested first, because argv[argc] is a null pointer. A value that begins
            // with '-' counts as a forgotten one: "--lock-dir --json" is an error and not a folder
            // named "--json". Such a folder can still be given as "./-name".
            if (i + 1 >= argc || argv[i + 1][0] == '-' || argv[i + 1][0] == '\0') {
                error = "option " + s + " needs a value";
                return false;
            }
            // Steps over the value, so that the loop does not take it for an option. If the option
            // is repeated, the last value wins.
            a.lockDir = argv[++i];
        } else {
            error = "unknown option: " + s;
            return false;
        }
    }
    return true;
}

// The characters that set the direction of the text after them (embeddings, overrides,
// isolates, marks).
bool DirectionControl(wchar_t c)
{
    // All of these lie below U+10000, which is why four hex digits in Local are enough. A wider
    // range added here would also need a look at the buffer there.
    return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// UTF-8 from the terminal, in the charset of this locale; direction controls as "\u202E".
std::string Local(const std::string& utf8)
{
    // The test runs on wide characters, before the conversion to the locale's charset, so that a
    // control is one value to compare and not a sequence of bytes.
    std::wstring text;
    for (wchar_t c : Utf8ToWide(utf8)) {
        if (!DirectionControl(c)) {
            text += c;
            continue;
        }
        wchar_t escaped[8];
        std::swprintf(escaped, 8, L"\\u%04X", static_cast<unsigned>(c));
        text += escaped;
    }
    return WideToAnsi(text);
}
// A missing member reads as null in jsoncpp and so gives an empty string here, which callers test
// for to print a substitute such as "(the default device)".
std::string Local(const Json::Value& v) { return v.isString() ? Local(v.asString()) : std::string(); }

// Gives "-" for a missing or non-integer time, for one localtime_r cannot convert, and for a
// result that strftime cannot fit into the buffer (it then returns 0 and the buffer must not be
// read).
std::string LocalTime(const Json::Value& v, const char* format)
{
    if (!v.isIntegral())
        return "-";
    const time_t t = static_cast<time_t>(v.asInt64());
    struct tm lt {};
    char buf[64];
    if (localtime_r(&t, &lt) == nullptr || std::strftime(buf, sizeof(buf), format, &lt) == 0)
        return "-";
    return buf;
}
std::string When(const Json::Value& v) { return LocalTime(v, "%Y-%m-%d %H:%M:%S"); }

// The largest unit is not padded, those after it have two digits, and units that would be zero in
// front are left out. 90061 s gives "1d 01h 01m 01s" (90061 % 86400 = 3661, and 3661 / 3600 = 1),
// 3725 s gives "1h 02m 05s", and 59 s gives "0m 59s".
std::string Duration(long long s)
{
    char buf[64];
    if (s >= 86400)
        std::snprintf(buf, sizeof(buf), "%lldd %02lldh %02lldm %02llds", s / 86400, s % 86400 / 3600, s % 3600 / 60,
                      s % 60);
    else if (s >= 3600)
        std::snprintf(buf, sizeof(buf), "%lldh %02lldm %02llds", s / 3600, s % 3600 / 60, s % 60);
    else
        std::snprintf(buf, sizeof(buf), "%lldm %02llds", s / 60, s % 60);
    return buf;
}

// Joins the listed codes with spaces. It serves the playing item, the queue entries and the past
// announcements, which all carry "codes" and may carry "codeCount".
std::string Codes(const Json::Value& item)
{
    std::string out;
    for (const auto& c : item["codes"]) {
        if (!out.empty())
            out += ' ';
        out += Local(c);
    }
    // codeCount is the full number, codes may be a shortened list: with 120 counted and 100 listed
    // the text ends in " ...". Without codeCount the list is taken as complete.
    if (item["codeCount"].isIntegral() && item["codeCount"].asUInt64() > item["codes"].size())
        out += " ...";
    return out.empty() ? "(no codes)" : out;
}

// The value starts in a fixed column as long as the name has at most 14 characters; a longer name
// is not cut but pushes the value right. An empty name gives a line that continues the fact above
// it.
void Fact(const char* name, const std::string& value) { std::printf("  %-14s %s\n", name, value.c_str()); }

// A volume as it plays, with the value asked for when that was outside 0..100.
std::string VolumeText(const Json::Value& v)
{
    // Takes the whole status as well as its quietPeriod object, as both hold these members. With
    // volume 100 and volumeAsked 130 the text is "100 (the backend's 130 is outside 0-100)".
    std::string text = std::to_string(v["volume"].asInt());
    if (v.isMember("volumeAsked"))
        text += " (the backend's " + std::to_string(v["volumeAsked"].asInt()) + " is outside 0-100)";
    return text;
}

// A server's port and whether it listens.
std::string PortText(const Json::Value& p)
{
    // Listening is tested before the state, so the state matters only for a port that does not
    // listen. Any state other than "starting" is then reported as a taken port.
    const std::string port = std::to_string(p["port"].asUInt());
    if (p["listening"].asBool())
        return port + " listening";
    if (p["state"].asString() == "starting")
        return port + " not listening yet (starting)";
    return port + " not bound: taken by another program at the start; tried again every 30 s";
}

// The device announcements go to, or last went to.
std::string DeviceText(const Json::Value& speaker)
{
    // The order of the tests matters: openFailed comes first, so a failure is reported even if a
    // device was opened earlier. "opened" tells that one has been opened at some time, "open" that
    // it is open now.
    const std::string name = Local(speaker["inUse"]);
    const std::string device = name.empty() ? "the default device" : name;
    if (speaker["openFailed"].asBool())
        return "none: no device could be opened: " + Local(speaker["openError"]) +
               " (tried again every 60 s, and by the next announcement)";
    if (!speaker["opened"].asBool())
        return "none opened yet (the first announcement opens " + device + ")";
    if (speaker["open"].asBool())
        return device + ", open";
    return device + ", closed while idle (the next announcement opens it again)";
}

// Where the configuration in use came from, and since when.
std::string ConfigText(const Json::Value& c)
{
    // A source other than these two, a missing one included, ends in the last text.
    const std::string source = c["source"].asString();
    if (source == "backend")
        return "from the backend since " + When(c["since"]);
    if (source == "stored")
        return "the stored copy (pulled " + When(c["storedAt"]) + " from " + Local(c["storedFrom"]) +
               "), in use since " + When(c["since"]);
    return "none: not pulled since the start";
}

// No configuration came yet (neither a pull nor the stored copy).
bool NoConfiguration(const Json::Value& s) { return s["config"]["source"].asString() == "none"; }

// Works on a const value: there, looking up a missing member gives null and adds nothing to the
// object. Null then reads as 0, false or an empty string, so a member left out of the status shows
// as a default or a substitute text.
void PrintText(const Json::Value& s)
{
    std::printf("Terminal\n");
    Fact("version", Local(s["version"]));
    Fact("pid", std::to_string(s["pid"].asInt64()));
    Fact("started", When(s["started"]));
    Fact("uptime", Duration(s["uptimeS"].asInt64()));

    if (s["ports"].isObject()) {
        std::printf("\nPorts\n");
        Fact("TCP", PortText(s["ports"]["tcp"]));
        Fact("HTTP", PortText(s["ports"]["http"]));
        if (s["ports"]["status"].isObject())
            Fact("status", PortText(s["ports"]["status"]));
    }

    const Json::Value& b = s["backend"];
    std::printf("\nBackend\n");
    Fact("address", b["address"].asString().empty() ? "(not set)" : Local(b["address"]));
    Fact("port", std::to_string(b["port"].asInt64()));
    Fact("message key", b["keyLoaded"].asBool() ? "loaded" : "not loaded");
    const Json::Value& pull = b["lastPull"];
    // Without an object here there is no result to show. Otherwise the last success is printed
    // apart from the result, so a failed pull still shows when one last worked.
    if (!pull.isObject()) {
        Fact("last pull", "none yet");
    } else {
        Fact("last pull", When(pull["time"]));
        Fact("pulled from", Local(pull["address"]));
        if (pull["ok"].asBool()) {
            Fact("result", "ok");
        } else {
            Fact("result", "failed (code " + std::to_string(pull["code"].asInt64()) + ")");
            Fact("error", Local(pull["error"]));
        }
        Fact("last success", pull["lastSuccess"].isNull() ? "never" : When(pull["lastSuccess"]));
    }
    Fact("configuration", ConfigText(s["config"]));

    std::printf("\nLoudspeaker\n");
    const std::string chosen = Local(s["loudspeaker"]["chosen"]);
    // Needs an explicit false: when chosenPresent is missing or null, nothing is claimed about the
    // device.
    const bool absent = s["loudspeaker"]["chosenPresent"].isBool() && !s["loudspeaker"]["chosenPresent"].asBool();
    Fact("chosen", chosen.empty() ? "(the default device)" : chosen + (absent ? " (not present)" : ""));
    Fact("in use", DeviceText(s["loudspeaker"]));
    // Only a device that did open can stand in for another; before the first opening, or after a
    // failed one, differing names mean nothing. The names are compared as received, not in the
    // form converted for display.
    if (s["loudspeaker"]["opened"].asBool() && !s["loudspeaker"]["openFailed"].asBool() &&
        s["loudspeaker"]["inUse"].asString() != s["loudspeaker"]["chosen"].asString())
        Fact("", "(standing in for the chosen one, which could not be opened)");

    std::printf("\nVolume\n");
    Fact("volume", VolumeText(s));
    const Json::Value& q = s["quietPeriod"];
    if (!q.isObject()) {
        Fact("quiet period", NoConfiguration(s) ? "none: not pulled since the start" : "not configured");
    } else {
        // The std::string around the first part is needed, since two character pointers cannot be
        // joined with +.
        Fact("quiet period", std::string(q["on"].asBool() ? "on" : "off") + ", " + Local(q["begin"]) + " to " +
                                 Local(q["end"]) + " at volume " + VolumeText(q));
        Fact("quiet now", q["now"].asBool() ? "yes" : "no");
    }

    std::printf("\nPlaying\n");
    const Json::Value& p = s["playing"];
    Fact("now", p.isObject() ? Local(p["origin"]) + ": " + Codes(p) : "(nothing)");
    // The full length of the queue, which can exceed the number of entries in "queue". With 60
    // waiting and 50 listed, the line after the list says "... 10 more waiting, not listed".
    const unsigned long long waiting = s["queueLength"].asUInt64();
    Fact("waiting", std::to_string(waiting));
    if (s["queueRefused"].asUInt64() > 0)
        Fact("refused", std::to_string(s["queueRefused"].asUInt64()) +
                            " announcements of peers since the start (the queue or the peer's share of it was full)");
    unsigned long long n = 0;
    for (const auto& t : s["queue"])
        Fact(("  " + std::to_string(++n) + ".").c_str(), Local(t["origin"]) + ": " + Codes(t));
    // Also keeps the unsigned subtraction from wrapping round if the list were longer than the
    // reported length.
    if (n < waiting)
        Fact("", "... " + std::to_string(waiting - n) + " more waiting, not listed");

    std::printf("\nLast announcements (oldest first)\n");
    if (s["announcements"].empty())
        std::printf("  (none yet)\n");
    for (const auto& a : s["announcements"]) {
        // The strings made for the arguments live until printf returns, so their c_str() pointers
        // hold. A duration of more than six digits widens its column and shifts the rest of that
        // row.
        std::printf("  %s  %6lld ms  %-14s %s: %s\n", When(a["start"]).c_str(),
                    static_cast<long long>(a["durationMs"].asInt64()), Local(a["outcome"]).c_str(),
                    Local(a["origin"]).c_str(), Codes(a).c_str());
        // The files that were missing, or the loudspeaker's error.
        const std::string detail = Local(a["detail"]);
        if (!detail.empty())
            std::printf("  %33s%s\n", "", detail.c_str());
    }

    std::printf("\nTimetable (next: when the tick speaks it next)\n");
    // Either text is used as the format itself, so neither may contain a percent sign.
    if (s["timetable"].empty())
        std::printf(NoConfiguration(s) ? "  (none: not pulled since the start)\n" : "  (none)\n");
    for (const auto& e : s["timetable"]) {
        std::string what;
        // Both kinds begin with nine characters before their first time, so the times line up. An
        // in-turn entry reads like "in-turn  08:00-20:00 every 15 min"; any kind other than
        // "timed" is printed that way.
        if (e["kind"].asString() == "timed") {
            what = "timed   ";
            for (const auto& t : e["times"])
                what += " " + Local(t);
        } else {
            what = "in-turn  " + Local(e["begin"]) + "-" + Local(e["end"]) + " every " +
                   std::to_string(e["interval"].asInt()) + " min";
        }
        // Null means that no time was found, which is told apart from a value LocalTime cannot
        // print ("-"). Seconds are left out, which makes the time 16 characters long, the width of
        // its column below.
        const std::string next =
            e["next"].isNull() ? "not within two days" : LocalTime(e["next"], "%Y-%m-%d %H:%M");
        std::printf("  %-16s next %-16s %s\n", Local(e["code"]).c_str(), next.c_str(), what.c_str());
    }
    if (s["truncated"].asBool())
        std::printf("\n(lists shortened: at most 50 waiting announcements and 100 codes of one are listed, "
                    "\"...\" marks what is left out; a status longer than one reply lists fewer)\n");
}

}  // namespace

int main(int argc, char** argv)
{
    // Must come before any text is converted or printed: a program starts in the "C" locale, and
    // Local would otherwise not follow the user's LC_CTYPE or LANG.
    std::setlocale(LC_ALL, "");
    Args a;
    bool help = false;
    std::string error;
    if (!ParseArgs(argc, argv, a, help, error)) {
        std::fprintf(stderr, "vudazur-status: %s\n%s", error.c_str(), kUsage);
        return 2;
    }
    if (help) {
        std::fputs(kUsage, stdout);
        return 0;
    }

    // The path has to come out the same as the terminal's own, so the folder goes through LockDir
    // and the name is built from the shared instance id.
    const std::string socketPath =
        ControlSocket::PathFor(SingleInstance::LockDir(a.lockDir), SingleInstance::kInstanceId);
    std::string reply;
    // Only Answered goes on to the reply; the other cases print their message and return 1. error
    // holds the reason for them.
    switch (ControlSocket::Ask(socketPath, ControlSocket::kStatusRequest, reply, error)) {
    case ControlSocket::Outcome::Answered:
        break;
    case ControlSocket::Outcome::Untrusted:
        // Another user's process in the terminal's place: its answer is not shown.
        std::fprintf(stderr, "vudazur-status: %s; not asked\n", error.c_str());
        return 1;
    case ControlSocket::Outcome::NoAccess: {
        const std::string folder = SingleInstance::LockDir(a.lockDir);
        struct stat st {};
        // The group is read from the folder itself, as a folder given with --lock-dir may belong
        // to another group than the usual one. The built-in name is used when the folder cannot be
        // examined.
        const std::string group =
            ::stat(folder.c_str(), &st) == 0 ? PeerTrust::GroupName(st.st_gid) : std::string(PeerTrust::kGroupName);
        std::fprintf(stderr,
                     "vudazur-status: cannot reach %s (%s): only root and the members of group %s may; an "
                     "administrator adds a user with 'adduser USER %s', then the user logs in again\n",
                     socketPath.c_str(), error.c_str(), group.c_str(), group.c_str());
        return 1;
    }
    case ControlSocket::Outcome::NoAnswer: {
        // No socket, or one left behind by a copy that ended without removing it.
        struct stat st {};
        // errno is read only after stat has failed, when it is meaningful. ENOENT means that
        // nothing is at the path, ENOTDIR that a part of it is not a folder.
        const bool missing = ::stat(socketPath.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
        // A refused connection means that the socket file exists but nobody listens on it. It is
        // recognised by its text, so this relies on Ask leaving the bare strerror message in
        // error; both texts are made in the same locale. Other errors are reported as a terminal
        // that did not answer.
        if (missing || error == std::strerror(ECONNREFUSED)) {
            std::fprintf(stderr, "no terminal is running (%s)\n", socketPath.c_str());
            return 1;
        }
        std::fprintf(stderr, "vudazur-status: the terminal did not answer (%s): %s\n", socketPath.c_str(),
                     error.c_str());
        return 1;
    }
    }
    // The two fixed replies are compared before parsing, so that each gets its own message and not
    // the one for an answer that is no status. This holds with --json too, where they go to
    // standard error and standard output stays empty.
    if (reply == ControlSocket::kDeniedReply) {
        std::fprintf(stderr,
                     "vudazur-status: the terminal refused the request (denied): it answers only its own user "
                     "and root\n");
        return 1;
    }
    if (reply == ControlSocket::kUnknownReply) {
        std::fprintf(stderr,
                     "vudazur-status: the terminal does not answer status requests (still starting, or an "
                     "older version)\n");
        return 1;
    }
    Json::Value status;
    // Checked for --json as well, so a script gets a JSON object or exit status 1. The message
    // quotes at most 200 bytes of a bad reply.
    if (!ParseJson(reply, status) || !status.isObject()) {
        std::fprintf(stderr, "vudazur-status: the terminal's answer is not a status: %.200s\n", reply.c_str());
        return 1;
    }
    // The reply is printed and not the parsed value, which keeps the order of members and the
    // number formats as the terminal wrote them. No charset conversion takes place.
    if (a.json)
        std::printf("%s\n", reply.c_str());
    else
        PrintText(status);
    // Output to a file or pipe is buffered, so a failed write, such as on a full disk, may show up
    // only at this flush. The exit status then tells the caller that the status was not fully
    // printed.
    return std::fflush(stdout) == 0 ? 0 : 1;
}
