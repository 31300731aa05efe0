#pragma once
// The file under the log: size-rotated (name.log, name.1.log, ... name.N.log, the highest
// dropped) like spdlog's rotating file sink, and every record handed to the system before
// the call that logged it returns, or by the thread that is writing at that moment.
//
// Records are formatted under a short lock and appended to a pending buffer; the first
// thread that finds no write in progress writes out everything pending, with one write()
// per batch, until nothing is left. Threads that log meanwhile never wait for the disk, and
// under load many records share one system call.

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <sys/types.h>
#include <string>
#include <vector>

#include <spdlog/formatter.h>
#include <spdlog/sinks/sink.h>

class LogFileSink final : public spdlog::sinks::sink {
public:
    // The mode of the log files (rw-r-----), whatever the umask.
    static constexpr mode_t kFileMode = 0640;

    // Opens `path` for appending (creating its folder); throws spdlog::spdlog_ex when it
    // cannot. A file rotates before a record that would take it over `maxSize` bytes;
    // `maxFiles` rotated files are kept.
    LogFileSink(std::string path, size_t maxSize, size_t maxFiles);
    ~LogFileSink() override;
    LogFileSink(const LogFileSink&) = delete;
    LogFileSink& operator=(const LogFileSink&) = delete;

    void log(const spdlog::details::log_msg& msg) override;
    // Every record is written as it is logged; nothing to do.
    void flush() override;
    // Returns once no thread is writing (every record logged before it is written).
    void WaitIdle();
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

    void Write(Batch& batch);
    void WriteAll(const char* data, size_t size);
    void Rotate();
    void Open(bool truncate);

    const std::string path_;
    const size_t maxSize_;
    const size_t maxFiles_;

    std::mutex mutex_;
    std::condition_variable idle_;
    std::unique_ptr<spdlog::formatter> formatter_;
    Batch pending_;
    // The file's size once everything pending is written (decides the rotations).
    size_t plannedSize_ = 0;
    bool writing_ = false;
    int flushWaiters_ = 0;

    // Used by the writing thread only.
    Batch out_;
    int fd_ = -1;
    bool failing_ = false;
};
