// vudazur-logcat [-f] [-n N] [--since TIME] [FILE...]: prints the terminal's scrambled log
// in clear. Lines that are not scrambled are passed through; without a FILE the log of the
// terminal's default program folder is read ("-" is standard input); -f follows the last
// file across rotation, like tail -F; -n keeps the last N lines (then follows); --since
// keeps the lines from a local time on.

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "shell/files/Paths.h"
#include "shell/log/Log.h"

namespace {

const char kUsage[] =
    "Usage: vudazur-logcat [-f] [-n N] [--since TIME] [FILE...]\n"
    "Prints the terminal's scrambled log in clear; lines that are not scrambled pass through.\n"
    "  FILE          a log file; - reads standard input; several are read as one stream;\n"
    "                default: the log of the terminal's program folder (see FILES)\n"
    "  -f            follow the last FILE as it grows, across rotation, like tail -F (a FILE\n"
    "                that cannot be opened is said once and looked for again)\n"
    "  -n N          only the last N lines (with -f: then what is appended)\n"
    "  --since TIME  only the lines from TIME on, local time: \"YYYY-MM-DD HH:MM[:SS]\", or\n"
    "                \"HH:MM[:SS]\" for today; a line without a time stamp goes with the line\n"
    "                before it (the lines before the first time stamp are left out)\n"
    "  -h, --help    print this text\n"
    "An option's value may not start with '-'.\n"
    "\n"
    "FILES\n"
    "  /var/lib/vudazuruzorav/qmVoiceSrv.log  the default FILE when this program is installed\n"
    "                in /usr/bin, /usr/sbin, /bin, /sbin or /usr/local/bin: the service\n"
    "                program's log\n"
    "  qmVoiceSrv.log beside this program     the default FILE otherwise (a build tree)\n"
    "  An installed window program logs to $XDG_DATA_HOME/vudazuruzorav/qmVoiceSrv.log (by\n"
    "  default ~/.local/share/vudazuruzorav/qmVoiceSrv.log); give that as FILE. Rotated\n"
    "  files are qmVoiceSrv.1.log (the newest) ... qmVoiceSrv.7.log.\n"
    "\n"
    "ENVIRONMENT\n"
    "  TZ            the local time of --since and of \"today\" (the terminal stamps its lines\n"
    "                in its local time)\n"
    "\n"
    "EXIT STATUS\n"
    "  0  every FILE was read (with -f it runs until a signal ends it)\n"
    "  1  a FILE cannot be opened (the others are still printed); standard error says why,\n"
    "     and whom to run as when rights bar the way: the terminal's user or root\n"
    "  2  a bad command line\n";

bool Digits(const std::string& s, size_t pos, size_t count, int lo, int hi)
{
    if (pos + count > s.size())
        return false;
    int v = 0;
    for (size_t i = pos; i < pos + count; ++i) {
        if (s[i] < '0' || s[i] > '9')
            return false;
        v = v * 10 + (s[i] - '0');
    }
    return v >= lo && v <= hi;
}

// "HH:MM" or "HH:MM:SS" at `pos` to the end of `s`, as "HH:MM:SS".
bool ParseClock(const std::string& s, size_t pos, std::string& out)
{
    const size_t n = s.size() - pos;
    if ((n != 5 && n != 8) || !Digits(s, pos, 2, 0, 23) || s[pos + 2] != ':' || !Digits(s, pos + 3, 2, 0, 59))
        return false;
    if (n == 8 && (s[pos + 5] != ':' || !Digits(s, pos + 6, 2, 0, 59)))
        return false;
    out = s.substr(pos, 5) + (n == 8 ? s.substr(pos + 5, 3) : std::string(":00"));
    return true;
}

// --since's value as the log writes its time stamps: "YYYY-MM-DD HH:MM:SS".
bool ParseSince(const std::string& text, std::string& stamp)
{
    std::string clock;
    if (text.size() > 11 && text[10] == ' ') {
        if (!Digits(text, 0, 4, 0, 9999) || text[4] != '-' || !Digits(text, 5, 2, 1, 12) || text[7] != '-' ||
            !Digits(text, 8, 2, 1, 31) || !ParseClock(text, 11, clock))
            return false;
        stamp = text.substr(0, 10) + " " + clock;
        return true;
    }
    if (!ParseClock(text, 0, clock))
        return false;
    char today[16];
    const std::time_t now = std::time(nullptr);
    std::tm tm {};
    localtime_r(&now, &tm);
    std::strftime(today, sizeof(today), "%Y-%m-%d", &tm);
    stamp = std::string(today) + " " + clock;
    return true;
}

// The time stamp a clear log line opens with ("[YYYY-MM-DD HH:MM:SS.mmm PID=..."), as
// "YYYY-MM-DD HH:MM:SS"; false when it has none.
bool LineStamp(const std::string& text, std::string& stamp)
{
    if (text.size() < 20 || text[0] != '[' || !Digits(text, 1, 4, 0, 9999) || text[5] != '-' ||
        !Digits(text, 6, 2, 1, 12) || text[8] != '-' || !Digits(text, 9, 2, 1, 31) || text[11] != ' ' ||
        !Digits(text, 12, 2, 0, 23) || text[14] != ':' || !Digits(text, 15, 2, 0, 59) || text[17] != ':' ||
        !Digits(text, 18, 2, 0, 60))
        return false;
    stamp = text.substr(1, 19);
    return true;
}

// The name of the user `uid`; the number when it has none.
std::string UserName(uid_t uid)
{
    struct passwd pw {};
    struct passwd* found = nullptr;
    char buf[4096];
    if (::getpwuid_r(uid, &pw, buf, sizeof(buf), &found) == 0 && found != nullptr && found->pw_name != nullptr)
        return found->pw_name;
    return std::to_string(uid);
}

// Why `path` cannot be read, in the system's words, with a hint where it is a matter of
// rights; empty when it can be read.
std::string WhyUnreadable(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        struct stat st {};
        const bool folder = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
        ::close(fd);
        return folder ? std::strerror(EISDIR) : std::string();
    }
    const int err = errno;
    std::string why = std::strerror(err);
    if (err != EACCES && err != EPERM)
        return why;
    // The log and its folder belong to the user the terminal runs as (the service's:
    // vudazuruzorav): the file's owner, or the owner of the folder that bars the way.
    std::string owned = path;
    struct stat st {};
    while (::stat(owned.c_str(), &st) != 0) {
        if (owned == "/" || owned == ".")
            return why + " (run vudazur-logcat as the terminal's user or as root)";
        const size_t slash = owned.rfind('/');
        owned = slash == std::string::npos ? "." : slash == 0 ? "/" : owned.substr(0, slash);
    }
    const std::string user = UserName(st.st_uid);
    if (st.st_uid == 0)
        return why + " (" + owned + " belongs to root: run vudazur-logcat as root)";
    return why + " (" + owned + " belongs to " + user + ", the terminal's user: run vudazur-logcat as " + user +
           " or as root, e.g. sudo -u " + user + " vudazur-logcat " + path + ")";
}

// Turns lines into clear text, keeps those --since selects and, with -n, holds back all but
// the last N until Release.
class Printer {
public:
    Printer(const std::string& since, long lastLines) : since_(since), lastLines_(lastLines) {}

    void Line(std::string line)
    {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        std::string text;
        if (!UnscrambleLine(line, text))
            text = std::move(line);
        if (!since_.empty()) {
            std::string stamp;
            if (LineStamp(text, stamp))
                keep_ = stamp >= since_;
            if (!keep_)
                return;
        }
        if (lastLines_ < 0) {
            std::cout << text << '\n';
            return;
        }
        if (lastLines_ == 0)
            return;
        held_.push_back(std::move(text));
        if (held_.size() > static_cast<size_t>(lastLines_))
            held_.pop_front();
    }

    // Prints what is held back; every later line is printed at once.
    void Release()
    {
        for (const std::string& text : held_)
            std::cout << text << '\n';
        held_.clear();
        lastLines_ = -1;
        std::cout.flush();
    }

    void Cat(std::istream& in)
    {
        std::string line;
        while (std::getline(in, line))
            Line(line);
        std::cout.flush();
    }

private:
    std::string since_;
    long lastLines_;      // -1: print at once
    bool keep_ = false;   // the decision of the last line with a time stamp
    std::deque<std::string> held_;
};

// Follows `path`: prints what it holds and what is appended, reopens when the file is
// replaced (rotation) or shrinks. What it holds at the first look goes through -n first.
int Follow(const std::string& path, Printer& printer)
{
    std::ifstream in;
    ino_t inode = 0;
    std::streamoff offset = 0;
    std::string partial;
    bool first = true;
    std::string said;  // why the file could not be opened, as said last
    for (;;) {
        struct stat st {};
        bool exists = ::stat(path.c_str(), &st) == 0;
        // Said once for each new reason; the file is looked for again, as tail -F does.
        const std::string why = in.is_open() ? std::string() : WhyUnreadable(path);
        if (!why.empty() && why != said)
            std::cerr << "vudazur-logcat: cannot open " << path << ": " << why << "; still trying" << std::endl;
        said = why;
        if (exists && (in.is_open() || why.empty()) && (!in.is_open() || st.st_ino != inode || st.st_size < offset)) {
            if (in.is_open()) {
                // Drain what the old file still holds before switching.
                std::string line;
                in.clear();
                while (std::getline(in, line))
                    printer.Line(partial + line), partial.clear();
            }
            in.close();
            in.clear();
            in.open(path, std::ios::binary);
            inode = st.st_ino;
            offset = 0;
            partial.clear();
        }
        if (in.is_open()) {
            in.clear();
            in.seekg(offset);
            std::string chunk;
            char buf[8192];
            while (in.read(buf, sizeof(buf)) || in.gcount() > 0)
                chunk.append(buf, static_cast<size_t>(in.gcount()));
            offset += static_cast<std::streamoff>(chunk.size());
            partial += chunk;
            size_t nl;
            while ((nl = partial.find('\n')) != std::string::npos) {
                printer.Line(partial.substr(0, nl));
                partial.erase(0, nl + 1);
            }
            std::cout.flush();
        }
        if (first) {
            printer.Release();
            first = false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
}

// The log of the terminal's default program folder: the service program's when this
// program is installed in a system directory, otherwise the one beside this program.
std::string DefaultLog()
{
    const std::string folder = ToolDefaultFolder();
    return folder.empty() ? std::string() : folder + "qmVoiceSrv.log";
}

}  // namespace

int main(int argc, char** argv)
{
    bool follow = false;
    long lastLines = -1;
    std::string since;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&](std::string& out) {
            if (i + 1 >= argc) {
                std::cerr << "vudazur-logcat: option " << a << " needs a value\n";
                return false;
            }
            // Most often the next option, the value forgotten.
            if (argv[i + 1][0] == '-') {
                std::cerr << "vudazur-logcat: option " << a << " needs a value, not \"" << argv[i + 1]
                          << "\" (a value may not start with '-')\n";
                return false;
            }
            out = argv[++i];
            return true;
        };
        std::string v;
        if (a == "-f") {
            follow = true;
        } else if (a == "-h" || a == "--help") {
            std::cout << kUsage;
            return 0;
        } else if (a == "-n") {
            if (!value(v))
                return 2;
            char* end = nullptr;
            errno = 0;
            lastLines = std::strtol(v.c_str(), &end, 10);
            if (end == v.c_str() || *end != '\0' || errno != 0 || lastLines < 0) {
                std::cerr << "vudazur-logcat: -n needs a number of lines, not \"" << v << "\"\n";
                return 2;
            }
        } else if (a == "--since") {
            if (!value(v))
                return 2;
            if (!ParseSince(v, since)) {
                std::cerr << "vudazur-logcat: --since needs \"YYYY-MM-DD HH:MM[:SS]\" or \"HH:MM[:SS]\", not \"" << v
                          << "\"\n";
                return 2;
            }
        } else if (a.size() > 1 && a[0] == '-') {
            std::cerr << "vudazur-logcat: unknown option " << a << "\nSee 'vudazur-logcat --help'.\n";
            return 2;
        } else {
            files.push_back(a);
        }
    }
    if (files.empty()) {
        const std::string log = DefaultLog();
        if (log.empty()) {
            std::cerr << "vudazur-logcat: the default log is not known; give a FILE\n";
            return 1;
        }
        files.push_back(log);
    }
    if (follow && files.back() == "-") {
        std::cerr << "vudazur-logcat: -f follows a FILE, not standard input\n";
        return 2;
    }

    Printer printer(since, lastLines);
    int rc = 0;
    for (size_t i = 0; i < files.size(); ++i) {
        if (follow && i + 1 == files.size())
            return Follow(files[i], printer);
        if (files[i] == "-") {
            printer.Cat(std::cin);
            continue;
        }
        const std::string why = WhyUnreadable(files[i]);
        std::ifstream in(files[i], std::ios::binary);
        if (!why.empty() || !in) {
            std::cerr << "vudazur-logcat: cannot open " << files[i] << ": "
                      << (why.empty() ? std::string(std::strerror(errno)) : why) << "\n";
            rc = 1;
            continue;
        }
        printer.Cat(in);
    }
    printer.Release();
    return rc;
}
