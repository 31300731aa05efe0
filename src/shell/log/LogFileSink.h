#pragma once
// The file under the log: size-rotated (name.log, name.1.log, ... name.N.log, the highest
// dropped) like spdlog's rotating file sink, written by a thread of its own in batches.
//
// Records are formatted on the logging thread (with a copy of the sink's formatter of its own)
// and appended to a pending buffer under a short lock, in the order they are logged; the
// logging thread never waits for the disk. The
// sink's writer wakes at the first record after it went idle, lets kBatchWindow pass for
// more to come, and writes everything pending with one write() (a rotation splits it): every
// record reaches the system within kBatchWindow and one write of its batch, and a burst of
// records costs one system call per window instead of one each. WaitIdle (the teardown's
// flush) cuts the window short and returns once every record logged before it is written; the
// destructor writes the rest. WriteOutOnFatalSignal writes what is still pending from a
// fatal signal's handler (InstallFatalSignalFlush).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <sys/types.h>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/formatter.h>
#include <spdlog/sinks/sink.h>

class LogFileSink final : public spdlog::sinks::sink {
public:
    // The mode of the log files (rw-r-----), whatever the umask.
    static constexpr mode_t kFileMode = 0640;
    // How long the writer waits, after the first record of a batch, for more.
    static constexpr std::chrono::milliseconds kBatchWindow{2};

    // Opens `path` for appending (creating its folder); throws spdlog::spdlog_ex when it
    // cannot. A file rotates before a record that would take it over `maxSize` bytes;
    // `maxFiles` rotated files are kept.
    LogFileSink(std::string path, size_t maxSize, size_t maxFiles);
    ~LogFileSink() override;
    LogFileSink(const LogFileSink&) = delete;
    LogFileSink& operator=(const LogFileSink&) = delete;

    void log(const spdlog::details::log_msg& msg) override;
    // The logger calls it after every record: nothing to wait for (the writer writes each
    // record within its window).
    void flush() override;
    // Returns once every record logged before it is written (the window cut short).
    void WaitIdle();
    // From a fatal signal's handler: waits (a bounded time) for the batch being written, then
    // writes what is pending, unless another thread holds the lock throughout. Best effort,
    // without allocating; the process ends after it.
    void WriteOutOnFatalSignal();
    void set_pattern(const std::string& pattern) override;
    void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override;

    // name.log for 0, name.<index>.log otherwise.
    static std::string RotatedName(const std::string& path, size_t index);

private:
    struct Batch {
        std::string bytes;
        // Offsets in `bytes` where the file rotates before the rest is written.
        std::vector<size_t> rotations;
    };

    // The calling thread's copy of formatter_ (made again after set_formatter).
    spdlog::formatter& ThreadFormatter();
    void WriterLoop();
    void Write(Batch& batch);
    void WriteAll(const char* data, size_t size);
    void Rotate();
    void Open(bool truncate);

    const std::string path_;
    const size_t maxSize_;
    const size_t maxFiles_;

    std::mutex mutex_;
    std::condition_variable wake_;  // the writer: a batch begun, a flush asked for, the stop
    std::condition_variable idle_;  // WaitIdle: everything written
    std::unique_ptr<spdlog::formatter> formatter_;
    // Names formatter_ among every formatter any sink had (set with it, under mutex_).
    std::atomic<uint64_t> formatterId_{0};
    Batch pending_;
    // The file's size once everything pending is written (decides the rotations).
    size_t plannedSize_ = 0;
    bool scheduled_ = false;  // the writer has a batch under way (mutex_)
    bool stop_ = false;       // mutex_
    int flushWaiters_ = 0;    // mutex_
    // The thread in log() under the lock (0: none), for the fatal signal's handler.
    std::atomic<pid_t> lockHolder_{0};

    // The writer's: the batch it writes (out_) and how much of it is written, which the fatal
    // signal's handler reads when the writer itself is the thread that fails.
    Batch out_;
    std::atomic<bool> writing_{false};
    std::atomic<size_t> outDone_{0};
    std::atomic<pid_t> writerTid_{0};
    int fd_ = -1;
    bool failing_ = false;
    std::thread writer_;
};
