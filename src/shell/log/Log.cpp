#include "shell/log/Log.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <sys/stat.h>
#include <string>
#include <unistd.h>

#include <spdlog/details/registry.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/spdlog.h>

#include "shell/log/DebugTrace.h"
#include "shell/log/JournalSender.h"
#include "shell/log/LogFileSink.h"
#include "shell/text/TextConv.h"
#include "shell/threads/TickCount.h"

namespace {

LoggerSlot g_mainLogger;

const char kHex[] = "0123456789ABCDEF";

// Appends the scrambled form of the text (up to its first NUL) to `out`.
template <typename Out>
void ScrambleInto(const char* data, size_t size, uint32_t tick, Out& out)
{
    const size_t n = std::find(data, data + size, '\0') - data;
    if (n == 0)
        return;
    const unsigned char k0 = static_cast<unsigned char>(tick & 0xFF);
    const unsigned char k1 = static_cast<unsigned char>((tick >> 8) & 0xFF);
    const unsigned char x = k0 ^ k1;
    const size_t start = out.size();
    out.resize(start + 2 * n + 4);
    char* o = &out[start];
    auto put = [&o](unsigned char b) {
        *o++ = kHex[b >> 4];
        *o++ = kHex[b & 0x0F];
    };
    put(k0);
    for (size_t i = 0; i < n; ++i)
        put(static_cast<unsigned char>(data[i]) ^ x);
    put(k1);
}

// Rewrites the whole line formatted so far into its scrambled form; the formatter
// appends the line end afterwards.
class mm_formatter_flag : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg&, const std::tm&, spdlog::memory_buf_t& dest) override
    {
        thread_local std::string text;
        text.assign(dest.data(), dest.size());
        dest.clear();
        ScrambleInto(text.data(), text.size(), GetTickCount32(), dest);
    }
    std::unique_ptr<custom_flag_formatter> clone() const override
    {
        return spdlog::details::make_unique<mm_formatter_flag>();
    }
};

thread_local const OperatorNote* t_note = nullptr;
thread_local bool t_notice = false;
thread_local bool t_fileOnly = false;
thread_local const LogFields* t_fields = nullptr;
thread_local const JournalNotice* t_journalNotice = nullptr;

// The executable's name, as a program names itself in its messages.
std::string ProgramName()
{
    const char* name = program_invocation_short_name;
    return name != nullptr && *name != '\0' ? name : "vudazuruzorav";
}

// Appends `text` with its control characters as \xNN, up to `max` bytes of the text.
void AppendClear(std::string& out, const char* data, size_t size, size_t max)
{
    const size_t n = std::min(size, max);
    for (size_t i = 0; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(data[i]);
        if (c < 0x20 || c == 0x7f) {
            out += "\\x";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0x0F]);
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    if (size > n)
        out += " [" + std::to_string(size - n) + " bytes more]";
}

// The word the line starts with: the program logs its warnings at error level with
// "warning:" after the bracketed function name.
const char* Severity(spdlog::level::level_enum level, const char* data, size_t size)
{
    if (level == spdlog::level::warn)
        return "warning";
    if (level >= spdlog::level::critical)
        return "critical";
    size_t i = 0;
    if (size > 0 && data[0] == '[') {
        const char* close = static_cast<const char*>(std::memchr(data, ']', size));
        if (close != nullptr) {
            i = static_cast<size_t>(close - data) + 1;
            while (i < size && data[i] == ' ')
                ++i;
        }
    }
    static const char kWarning[] = "warning:";
    const size_t n = sizeof(kWarning) - 1;
    if (size - i >= n && std::memcmp(data + i, kWarning, n) == 0)
        return "warning";
    return "error";
}

std::string MakeOperatorLine(const std::string& program, spdlog::level::level_enum level, const char* text,
                             size_t size, const std::string& file, const std::string& hint)
{
    std::string line = program + ": " + (level < spdlog::level::warn ? "info" : Severity(level, text, size)) + ": ";
    AppendClear(line, text, size, kOperatorTextMax);
    if (!file.empty() || !hint.empty()) {
        line += " (";
        if (!file.empty()) {
            line += "file: ";
            AppendClear(line, file.data(), file.size(), kOperatorTextMax);
        }
        if (!hint.empty()) {
            line += file.empty() ? "hint: " : "; hint: ";
            AppendClear(line, hint.data(), hint.size(), kOperatorTextMax);
        }
        line += ")";
    }
    return line;
}

// Standard error's copy of the records at warning level and above (the logger checks the
// sink's level). It formats its own lines: the logger's formatter, meant for the file, is
// not taken.
class OperatorSink final : public spdlog::sinks::sink {
public:
    // Info records come in too, for the notices among them.
    OperatorSink() : program_(ProgramName()), journal_(IsJournalStream(STDERR_FILENO))
    {
        set_level(spdlog::level::info);
    }

    void log(const spdlog::details::log_msg& msg) override
    {
        if (t_fileOnly)
            return;
        spdlog::level::level_enum level = msg.level;
        bool toStderr = true;
        if (level < spdlog::level::warn && !t_notice) {
            // An info record for the journal alone (LOG_INFO_JOURNAL), at its own priority.
            // The file log has it: one that the journal's socket does not take is not
            // written to standard error either.
            const JournalNotice* copy = t_journalNotice;
            if (copy == nullptr || !journal_)
                return;
            level = copy->level;
            toStderr = false;
        }
        const OperatorNote* note = t_note;
        static const std::string kNone;
        Tell(level, msg.payload.data(), msg.payload.size(), note ? note->file : kNone, note ? note->hint : kNone,
             toStderr);
    }
    // Tells one record: where standard error is the journal, one datagram to the journal's
    // socket with the thread's fields, or, when the journal does not take it and `toStderr`,
    // the line with its priority; elsewhere the line.
    void Tell(spdlog::level::level_enum level, const char* text, size_t size, const std::string& file,
              const std::string& hint, bool toStderr = true)
    {
        std::string line = MakeOperatorLine(program_, level, text, size, file, hint);
        if (!journal_) {
            Write(std::move(line));
            return;
        }
        const char* prefix = JournalPrefix(level, std::string(text, size));
        JournalRecord record;
        record.Add("MESSAGE", line);
        record.Add("PRIORITY", std::string(1, prefix[1]));
        record.Add("SYSLOG_IDENTIFIER", program_);
        for (const auto& field : CurrentLogFields())
            record.Add(field.first, field.second);
        // One lock over both ways out keeps the records in order as far as the two allow.
        std::lock_guard<std::mutex> lk(mutex_);
        if (!journalSender_.Send(record) && toStderr)
            WriteLocked(prefix + line);
    }
    void flush() override {}
    void set_pattern(const std::string&) override {}
    void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

    const std::string& Program() const { return program_; }

    // One write per line keeps lines from different threads whole. A standard error that
    // has gone away (a closed pipe, a journal that restarted) must not end the program:
    // SIGPIPE is held back on this thread while it writes, and one that the write raised is
    // taken before it is let through again.
    void Write(std::string line)
    {
        std::lock_guard<std::mutex> lk(mutex_);
        WriteLocked(std::move(line));
    }

private:
    void WriteLocked(std::string line)
    {
        line.push_back('\n');
        sigset_t pipe, old, pending;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        sigpending(&pending);
        const bool alreadyPending = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipe, &old);
        bool broken = false;
        size_t done = 0;
        while (done < line.size()) {
            const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                broken = n < 0 && errno == EPIPE;
                break;
            }
            done += static_cast<size_t>(n);
        }
        if (broken && !alreadyPending) {
            const timespec now{0, 0};
            while (sigtimedwait(&pipe, nullptr, &now) < 0 && errno == EINTR) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }

    const std::string program_;
    const bool journal_;
    JournalSender journalSender_;
    std::mutex mutex_;
};

int HexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

std::string ScrambleLine(const std::string& text, uint32_t tick)
{
    std::string out;
    ScrambleInto(text.data(), text.size(), tick, out);
    return out;
}

std::string ScrambleLine(const std::string& text) { return ScrambleLine(text, GetTickCount32()); }

bool UnscrambleLine(const std::string& line, std::string& text)
{
    if (line.size() < 4 || line.size() % 2 != 0)
        return false;
    std::string bytes;
    bytes.reserve(line.size() / 2);
    for (size_t i = 0; i < line.size(); i += 2) {
        int hi = HexValue(line[i]), lo = HexValue(line[i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        bytes.push_back(static_cast<char>((hi << 4) | lo));
    }
    const unsigned char x = static_cast<unsigned char>(bytes.front()) ^ static_cast<unsigned char>(bytes.back());
    text.clear();
    text.reserve(bytes.size() - 2);
    for (size_t i = 1; i + 1 < bytes.size(); ++i)
        text.push_back(static_cast<char>(static_cast<unsigned char>(bytes[i]) ^ x));
    return true;
}

std::string OperatorLine(const std::string& program, spdlog::level::level_enum level, const std::string& text,
                         const std::string& file, const std::string& hint)
{
    return MakeOperatorLine(program, level, text.data(), text.size(), file, hint);
}

void ReportToOperator(spdlog::level::level_enum level, const std::string& text, const std::string& file,
                      const std::string& hint)
{
    const LoggerSlot& logger = GetMainLogger();
    if (!logger)
        return;
    for (const auto& sink : logger->sinks()) {
        if (auto* op = dynamic_cast<OperatorSink*>(sink.get())) {
            op->Tell(level, text.data(), text.size(), file, hint);
            return;
        }
    }
}

OperatorNote::OperatorNote(const std::string& f, const std::string& h) : file(f), hint(h), outer(t_note)
{
    t_note = this;
}

OperatorNote::~OperatorNote() { t_note = outer; }

LogFields::LogFields(std::initializer_list<Field> given) : outer(t_fields)
{
    for (const Field& f : given) {
        if (!JournalRecord::ValidName(f.first) || f.first == "MESSAGE" || f.first == "PRIORITY" ||
            f.first == "SYSLOG_IDENTIFIER") {
            DebugTrace("[LogFields] not a field name the records can carry: %s", f.first.c_str());
            continue;
        }
        fields.push_back(f);
    }
    t_fields = this;
}

LogFields::~LogFields() { t_fields = outer; }

std::vector<LogFields::Field> CurrentLogFields()
{
    std::vector<LogFields::Field> out;
    for (const LogFields* f = t_fields; f != nullptr; f = f->outer)
        for (const auto& field : f->fields)
            if (std::none_of(out.begin(), out.end(), [&](const LogFields::Field& o) { return o.first == field.first; }))
                out.push_back(field);
    return out;
}

JournalNotice::JournalNotice(spdlog::level::level_enum l) : level(l), outer(t_journalNotice) { t_journalNotice = this; }
JournalNotice::~JournalNotice() { t_journalNotice = outer; }

OperatorNotice::OperatorNotice() : outer(t_notice) { t_notice = true; }
OperatorNotice::~OperatorNotice() { t_notice = outer; }
FileLogOnly::FileLogOnly() : outer(t_fileOnly) { t_fileOnly = true; }
FileLogOnly::~FileLogOnly() { t_fileOnly = outer; }

bool IsJournalStream(int fd)
{
    const char* stream = std::getenv("JOURNAL_STREAM");
    if (stream == nullptr)
        return false;
    unsigned long long dev = 0, ino = 0;
    if (std::sscanf(stream, "%llu:%llu", &dev, &ino) != 2)
        return false;
    struct stat st {};
    return ::fstat(fd, &st) == 0 && static_cast<unsigned long long>(st.st_dev) == dev &&
           static_cast<unsigned long long>(st.st_ino) == ino;
}

const char* JournalPrefix(spdlog::level::level_enum level, const std::string& text)
{
    if (level < spdlog::level::warn)
        return "<6>";
    return std::strcmp(Severity(level, text.data(), text.size()), "error") == 0 ||
                   level >= spdlog::level::critical
               ? "<3>"
               : "<4>";
}

bool PassReportGate(ReportGate& gate, std::chrono::steady_clock::time_point now, std::chrono::milliseconds period,
                    uint64_t& heldBefore)
{
    std::lock_guard<std::mutex> lk(gate.mutex);
    if (gate.passed && now - gate.last < period) {
        ++gate.held;
        return false;
    }
    gate.passed = true;
    gate.last = now;
    heldBefore = gate.held;
    gate.held = 0;
    return true;
}

bool PassRateGate(RateGate& gate, std::chrono::steady_clock::time_point now, double burst, double perSecond,
                  uint64_t& heldBefore)
{
    std::lock_guard<std::mutex> lk(gate.mutex);
    if (!gate.started) {
        gate.started = true;
        gate.tokens = burst;
    } else {
        const double seconds = std::chrono::duration<double>(now - gate.last).count();
        gate.tokens = std::min(burst, gate.tokens + std::max(0.0, seconds) * perSecond);
    }
    gate.last = now;
    if (gate.tokens < 1) {
        ++gate.held;
        return false;
    }
    gate.tokens -= 1;
    heldBefore = gate.held;
    gate.held = 0;
    return true;
}

bool LogFloodedKindNow(RateGate& gate, const char* func, const char* kind)
{
    uint64_t held = 0;
    if (!PassRateGate(gate, std::chrono::steady_clock::now(), kFloodBurst, kFloodPerSecond, held))
        return false;
    if (held > 0)
        LOG_ERROR(func, "[{}] {} more \"{}\" lines were held back", func, held, kind);
    return true;
}

std::string LogExcerpt(const std::string& bytes, size_t max)
{
    std::string out;
    const size_t n = bytes.size();
    out.reserve(std::min(n, max) + 32);
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    size_t i = 0;
    while (i < n && out.size() < max) {
        const unsigned char c = p[i];
        if (c >= 0x20 && c < 0x7f) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        // A whole UTF-8 character (Chinese text in a request) stays as it is.
        const size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
        if (len > 0 && i + len <= n && IsValidUtf8(bytes.substr(i, len))) {
            out.append(bytes, i, len);
            i += len;
            continue;
        }
        out += "\\x";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0x0F]);
        ++i;
    }
    if (i < n)
        out += "... (" + std::to_string(n) + " bytes)";
    return out;
}

namespace {

// The main log's file, for a fatal signal's handler (set once the main logger exists).
std::atomic<LogFileSink*> g_fatalSink{nullptr};

void OnFatalSignal(int sig)
{
    if (LogFileSink* sink = g_fatalSink.load())
        sink->WriteOutOnFatalSignal();
    // The handler was reset on entry: the signal's own action ends the process as it would
    // have without us (a core where one is kept).
    ::raise(sig);
}

// A fatal signal writes out what the log still holds before the process ends.
void InstallFatalSignalFlush(LogFileSink* sink)
{
    if (g_fatalSink.exchange(sink) != nullptr)
        return;  // installed already
    struct sigaction sa {};
    sa.sa_handler = OnFatalSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESETHAND | SA_NODEFER;
    for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT})
        ::sigaction(sig, &sa, nullptr);
}

}  // namespace

LoggerSlot& MainLoggerSlot() { return g_mainLogger; }
const LoggerSlot& GetMainLogger() { return g_mainLogger; }

void InitLogger(LoggerSlot& slot, const std::string& path, const std::string& name)
{
    std::shared_ptr<spdlog::sinks::sink> file;
    const auto operatorSink = std::make_shared<OperatorSink>();
    try {
        auto fileSink = std::make_shared<LogFileSink>(path, 0x500000, 7);
        if (&slot == &g_mainLogger)
            InstallFatalSignalFlush(fileSink.get());
        file = fileSink;
    } catch (const std::exception& e) {
        DebugTrace("%s", e.what());
        // Without its file the terminal still tells the operator what goes wrong.
        operatorSink->Tell(spdlog::level::err, e.what(), std::strlen(e.what()), path,
                           "make the program folder writable for the terminal's user (chown), "
                           "then restart it; until then only standard error reports");
    }
    try {
        auto logger = file ? std::make_shared<spdlog::logger>(name, spdlog::sinks_init_list{file, operatorSink})
                           : std::make_shared<spdlog::logger>(name, operatorSink);
        spdlog::register_logger(logger);
        slot = logger;
    } catch (const std::exception& e) {
        DebugTrace("%s", e.what());
        return;
    }
    try {
        auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::local, "\r\n");
        formatter->add_flag<mm_formatter_flag>('*');
        // The process id is written into the pattern once instead of being asked for at
        // every record (%P costs a system call per line).
        formatter->set_pattern("[%Y-%m-%d %H:%M:%S.%e PID=" + std::to_string(::getpid()) + " TID=%t][%l] %v %*");
        slot->set_formatter(std::move(formatter));
    } catch (const std::exception& e) {
        DebugTrace("%s", e.what());
    }
    slot->set_level(spdlog::level::info);
    slot->flush_on(spdlog::level::info);
    spdlog::flush_every(std::chrono::seconds(3));
}


void FlushLog()
{
    const LoggerSlot& logger = GetMainLogger();
    if (!logger)
        return;
    for (const auto& sink : logger->sinks())
        if (auto* file = dynamic_cast<LogFileSink*>(sink.get()))
            file->WaitIdle();
}

void ShutdownLogger()
{
    FlushLog();
    g_fatalSink.store(nullptr);
    if (g_mainLogger)
        g_mainLogger->flush();
    g_mainLogger.reset();
    spdlog::shutdown();
}
