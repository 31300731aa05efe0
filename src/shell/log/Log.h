#pragma once
// The file log: one rotating logger named "main" whose lines are scrambled hexadecimal
// text (ScrambleLine). Every record carries the qualified function name as its source
// location; use the LOG_INFO / LOG_ERROR macros.
//
// The operator's copy: the same logger also writes every record at warning level and above
// to standard error, in clear, one line each, where an operator (or, under a service
// manager, the journal) sees it:
//
//   <program>: error: <text>
//   <program>: warning: <text>     (a text that starts with "warning:" after its bracketed
//                                   function name: the program logs its warnings at error
//                                   level that way)
//
// <program> is the executable's name. Control characters of the text are written as \xNN
// and a text longer than kOperatorTextMax bytes is cut there; the file log keeps it whole.
// A record may also name the file it concerns and what to do about it (LOG_ERROR_NOTE):
// both go to the stderr line only, so the file log's text stays as it is:
//
//   <program>: error: <text> (file: <file>; hint: <hint>)
//
// ReportToOperator writes such a line without a file-log record, for findings the file log
// does not carry. Nothing else writes these lines: each event is one line.
//
// The operator's story: a few informational records tell what the terminal does without the
// scrambled file (it started, a port or the backend or the loudspeaker came back, a reload's
// result, the stop). LOG_NOTICE logs them at info level and also writes them to standard
// error:
//
//   <program>: info: <text>
//
// An error that a retry repeats is told the operator once: its repetitions are logged with
// LOG_ERROR_FILE, which writes the file log's record only.
//
// Where standard error is the journal (systemd's JOURNAL_STREAM names it), these records go
// to the journal's own socket instead (JournalSender), one datagram each: MESSAGE is the line
// above, PRIORITY its syslog priority (3 error, 4 warning, 6 info, so that `journalctl -p`
// filters them), SYSLOG_IDENTIFIER the program's name, and the fields of the thread's
// LogFields ride along (`journalctl VZ_EVENT=backend`). A record the journal's socket does not
// take (no journal there, its queue full, too long) is written to standard error as the line
// with its priority in front, <3>, <4> or <6>, so nothing is lost. An info record logged with
// LOG_INFO_JOURNAL goes to the journal that way too, but never to standard error: where that
// is not the journal, or the journal's socket does not take it, the file log alone has it.
// Without a file log (the folder is not writable) the operator's records still go out.
//
// Threads: any thread may log; each record is sent or written whole, one datagram or one
// write each, in the order the records reach the sink. A standard error that has gone away
// (a closed pipe) loses the lines but does not end the program. A note (OperatorNote) or
// fields (LogFields) belong to the thread that made them and to the records that thread logs
// while they live.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <spdlog/logger.h>

using LoggerSlot = std::shared_ptr<spdlog::logger>;

// Creates the logger on `path` (5 MiB x 7 files) and stores it in `slot`. When the file
// cannot be opened the reason goes to the debug channel and, as an operator line, to standard
// error, and the logger in `slot` writes the operator's lines only.
void InitLogger(LoggerSlot& slot, const std::string& path, const std::string& name);
// The process-wide slot filled by start-up; empty when there is no file log.
LoggerSlot& MainLoggerSlot();
const LoggerSlot& GetMainLogger();
// Returns once every record logged so far is in the main log's file (the file is written by
// a thread of its own, each record within a few milliseconds).
void FlushLog();
// Last step of the teardown: write out and drop every logger and the flusher thread.
void ShutdownLogger();

// Scrambles one line with the key bytes taken from `tick` (see the log format in README).
std::string ScrambleLine(const std::string& text, uint32_t tick);
std::string ScrambleLine(const std::string& text);
// The reverse; false when `line` is not a scrambled line (odd length, not hex, too short).
bool UnscrambleLine(const std::string& line, std::string& text);

// The text of the stderr line for one record (without the line end); `file` and `hint` may
// be empty.
constexpr size_t kOperatorTextMax = 4000;
std::string OperatorLine(const std::string& program, spdlog::level::level_enum level, const std::string& text,
                         const std::string& file, const std::string& hint);
// Whether the file descriptor is the journal's stream: JOURNAL_STREAM ("<device>:<inode>")
// names the file it is.
bool IsJournalStream(int fd);
// The syslog priority prefix of a level ("<3>", "<4>", "<6>").
const char* JournalPrefix(spdlog::level::level_enum level, const std::string& text);
// Tells the operator one record (ReportToOperator's form, with the program's name), with no
// file-log record: to standard error, or where that is the journal, to the journal with the
// thread's LogFields. Only where the main logger writes to standard error, that is in the
// running terminal; nothing under a test's log capture or without a logger.
void ReportToOperator(spdlog::level::level_enum level, const std::string& text, const std::string& file,
                      const std::string& hint);

// While it lives, the records that the constructing thread logs carry `file` and `hint` to
// their stderr line (see LOG_ERROR_NOTE). Notes nest; the innermost counts.
struct OperatorNote {
    OperatorNote(const std::string& file, const std::string& hint);
    ~OperatorNote();
    OperatorNote(const OperatorNote&) = delete;
    OperatorNote& operator=(const OperatorNote&) = delete;

    const std::string& file;
    const std::string& hint;
    const OperatorNote* outer;
};

// While it lives, the records that the constructing thread logs carry these fields to the
// journal (where standard error is the journal; see above), for `journalctl NAME=value`:
//
//   const LogFields fields{{"VZ_EVENT", "backend"}, {"VZ_STATE", "down"}};
//
// A field whose name the journal does not take (JournalRecord::ValidName), or one of the
// fields every record has (MESSAGE, PRIORITY, SYSLOG_IDENTIFIER), is left out and said on the
// debug channel. Fields nest: the inner ones and then those of the outer that the inner do
// not name.
struct LogFields {
    using Field = std::pair<std::string, std::string>;
    LogFields(std::initializer_list<Field> fields);
    ~LogFields();
    LogFields(const LogFields&) = delete;
    LogFields& operator=(const LogFields&) = delete;

    std::vector<Field> fields;
    const LogFields* outer;
};
// The fields of the calling thread's LogFields, the innermost first, each name once.
std::vector<LogFields::Field> CurrentLogFields();

// While it lives, the info records the constructing thread logs go to the journal at `level`'s
// priority (LOG_INFO_JOURNAL) where standard error is the journal.
struct JournalNotice {
    explicit JournalNotice(spdlog::level::level_enum level);
    ~JournalNotice();
    JournalNotice(const JournalNotice&) = delete;
    JournalNotice& operator=(const JournalNotice&) = delete;
    const spdlog::level::level_enum level;
    const JournalNotice* outer;
};

// While it lives, the records the constructing thread logs at info level also reach the
// operator (LOG_NOTICE).
struct OperatorNotice {
    OperatorNotice();
    ~OperatorNotice();
    OperatorNotice(const OperatorNotice&) = delete;
    OperatorNotice& operator=(const OperatorNotice&) = delete;
    const bool outer;
};
// While it lives, the records the constructing thread logs reach the file log only
// (LOG_ERROR_FILE).
struct FileLogOnly {
    FileLogOnly();
    ~FileLogOnly();
    FileLogOnly(const FileLogOnly&) = delete;
    FileLogOnly& operator=(const FileLogOnly&) = delete;
    const bool outer;
};

// At most one report per period, for an event a flood would repeat: PassReportGate answers
// whether the event at `now` may be reported and, when it may, how many were held back
// since the last report that passed (`heldBefore`). Safe from any thread.
struct ReportGate {
    std::mutex mutex;
    bool passed = false;
    std::chrono::steady_clock::time_point last;
    uint64_t held = 0;
};
bool PassReportGate(ReportGate& gate, std::chrono::steady_clock::time_point now, std::chrono::milliseconds period,
                    uint64_t& heldBefore);

// A token bucket for lines of one kind that a flood would repeat: up to `burst` pass at once,
// then `perSecond`; PassRateGate answers whether the event at `now` may be logged and, when it
// may, how many were held back since the last one that passed (`heldBefore`). Safe from any
// thread.
struct RateGate {
    std::mutex mutex;
    bool started = false;
    double tokens = 0;
    std::chrono::steady_clock::time_point last;
    uint64_t held = 0;
};
bool PassRateGate(RateGate& gate, std::chrono::steady_clock::time_point now, double burst, double perSecond,
                  uint64_t& heldBefore);

// Whether a line of a kind that a flood of bad input repeats may be logged now: a burst of
// kFloodBurst, then kFloodPerSecond (one RateGate per kind). When lines were held back, one
// line of `func` says first how many ("N more "<kind>" lines were held back").
constexpr double kFloodBurst = 200;
constexpr double kFloodPerSecond = 10;
bool LogFloodedKindNow(RateGate& gate, const char* func, const char* kind);

// Bytes from outside (a peer's message) as a log line shows them: control bytes and bytes
// that are not UTF-8 text as \xNN, about `max` characters of that at most, and when cut, the
// whole length: "<prefix>... (<n> bytes)".
std::string LogExcerpt(const std::string& bytes, size_t max = 512);

#define VZ_LOG_AT(lvl, func, ...)                                                         \
    do {                                                                                  \
        const auto& vz_logger_ = ::GetMainLogger();                                       \
        if (vz_logger_)                                                                   \
            vz_logger_->log(::spdlog::source_loc{"", __LINE__, func}, lvl, __VA_ARGS__); \
    } while (0)

#define LOG_INFO(func, ...) VZ_LOG_AT(::spdlog::level::info, func, __VA_ARGS__)
#define LOG_ERROR(func, ...) VZ_LOG_AT(::spdlog::level::err, func, __VA_ARGS__)
// An info record that the operator reads too (see the operator's story above).
#define LOG_NOTICE(func, ...)                          \
    do {                                               \
        const ::OperatorNotice vz_notice_;             \
        LOG_INFO(func, __VA_ARGS__);                   \
    } while (0)
// An info record of the file log that, where standard error is the journal, also goes to the
// journal's socket at `level`'s priority (info 6, warn 4); never to standard error.
#define LOG_INFO_JOURNAL(func, level, ...)             \
    do {                                               \
        const ::JournalNotice vz_journal_(level);      \
        LOG_INFO(func, __VA_ARGS__);                   \
    } while (0)
// An error record for the file log alone: a repetition the operator has heard of already.
#define LOG_ERROR_FILE(func, ...)                      \
    do {                                               \
        const ::FileLogOnly vz_file_only_;             \
        LOG_ERROR(func, __VA_ARGS__);                  \
    } while (0)
// An error record whose stderr line also names `file` and says what to do (`hint`); the
// record's text is the same as LOG_ERROR's.
#define LOG_ERROR_NOTE(func, file, hint, ...)             \
    do {                                                  \
        const std::string vz_note_file_(file);            \
        const std::string vz_note_hint_(hint);            \
        const ::OperatorNote vz_note_(vz_note_file_, vz_note_hint_); \
        LOG_ERROR(func, __VA_ARGS__);                     \
    } while (0)
