#include "shell/log/LogFileSink.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

#include <spdlog/common.h>
#include <spdlog/pattern_formatter.h>

#include "shell/log/DebugTrace.h"

namespace {

// Names a formatter among all that any sink ever had.
uint64_t NextFormatterId()
{
    static std::atomic<uint64_t> last{0};
    return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

// Creates every missing folder on the way to `dir`.
void MakeFolders(const std::string& dir)
{
    for (size_t pos = 1; pos != std::string::npos && pos <= dir.size();) {
        pos = dir.find('/', pos);
        const std::string part = dir.substr(0, pos);
        if (!part.empty())
            ::mkdir(part.c_str(), 0755);
        if (pos != std::string::npos)
            ++pos;
    }
}

pid_t ThreadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// Sleeps a millisecond; safe in a signal handler.
void NapMs()
{
    const timespec ms{0, 1000000};
    ::nanosleep(&ms, nullptr);
}

bool Exists(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

std::string LogFileSink::RotatedName(const std::string& path, size_t index)
{
    if (index == 0)
        return path;
    const size_t slash = path.rfind('/');
    const size_t dot = path.rfind('.');
    // No extension (or a leading dot only, as in ".log"): the index goes at the end.
    if (dot == std::string::npos || dot == 0 || (slash != std::string::npos && dot <= slash + 1))
        return path + "." + std::to_string(index);
    return path.substr(0, dot) + "." + std::to_string(index) + path.substr(dot);
}

LogFileSink::LogFileSink(std::string path, size_t maxSize, size_t maxFiles)
    : path_(std::move(path)), maxSize_(maxSize), maxFiles_(maxFiles),
      formatter_(std::make_unique<spdlog::pattern_formatter>()), formatterId_(NextFormatterId())
{
    const size_t slash = path_.rfind('/');
    if (slash != std::string::npos && slash > 0)
        MakeFolders(path_.substr(0, slash));
    Open(false);
    if (fd_ < 0)
        spdlog::throw_spdlog_ex("Failed opening file " + path_ + " for writing", errno);
    struct stat st {};
    plannedSize_ = ::fstat(fd_, &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
    writer_ = std::thread(&LogFileSink::WriterLoop, this);
}

LogFileSink::~LogFileSink()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    writer_.join();  // it writes everything pending first
    if (fd_ >= 0)
        ::close(fd_);
}

void LogFileSink::Open(bool truncate)
{
    if (fd_ >= 0)
        ::close(fd_);
    // The log holds what peers asked for and the operator's settings: only the terminal's
    // user writes it, its group may read it, others nothing, whatever the umask. A log left
    // wider by an older version is narrowed.
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | (truncate ? O_TRUNC : 0), kFileMode);
    struct stat st {};
    if (fd_ >= 0 && ::fstat(fd_, &st) == 0 && (st.st_mode & 07777 & ~kFileMode) != 0)
        ::fchmod(fd_, st.st_mode & kFileMode);
}

void LogFileSink::log(const spdlog::details::log_msg& msg)
{
    thread_local spdlog::memory_buf_t record;
    thread_local const pid_t self = ThreadId();
    record.clear();
    ThreadFormatter().format(msg, record);
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        lockHolder_.store(self, std::memory_order_relaxed);
        if (plannedSize_ + record.size() > maxSize_ && plannedSize_ > 0) {
            pending_.rotations.push_back(pending_.bytes.size());
            plannedSize_ = 0;
        }
        pending_.bytes.append(record.data(), record.size());
        plannedSize_ += record.size();
        // The first record of a batch wakes the writer; the others ride along.
        if (!scheduled_) {
            scheduled_ = true;
            wake = true;
        }
        lockHolder_.store(0, std::memory_order_relaxed);
    }
    if (wake)
        wake_.notify_one();
}

void LogFileSink::WriterLoop()
{
    writerTid_.store(ThreadId());
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return scheduled_ || stop_; });
        // The window: more records join the batch, unless a flush or the stop is waiting.
        wake_.wait_for(lock, kBatchWindow, [this] { return flushWaiters_ > 0 || stop_; });
        while (!pending_.bytes.empty()) {
            std::swap(pending_, out_);
            outDone_.store(0);
            writing_.store(true);
            lock.unlock();
            Write(out_);
            lock.lock();
            writing_.store(false);
        }
        scheduled_ = false;
        if (flushWaiters_ > 0)
            idle_.notify_all();
        if (stop_)
            return;
    }
}

void LogFileSink::flush()
{
    // The logger calls it after every record: waiting here would put every caller to sleep
    // for the writer's window. The writer has each record in the file within it.
}

void LogFileSink::WaitIdle()
{
    std::unique_lock<std::mutex> lock(mutex_);
    if (pending_.bytes.empty() && !scheduled_)
        return;
    ++flushWaiters_;
    wake_.notify_all();
    idle_.wait(lock, [this] { return pending_.bytes.empty() && !scheduled_; });
    --flushWaiters_;
}

void LogFileSink::WriteOutOnFatalSignal()
{
    const pid_t self = ThreadId();
    if (writerTid_.load() == self) {
        // The writer itself failed: the rest of its batch first.
        const size_t done = outDone_.load();
        if (done < out_.bytes.size())
            WriteAll(out_.bytes.data() + done, out_.bytes.size() - done);
    } else {
        // The batch under way is older than what is pending: let the writer finish it.
        for (int i = 0; i < 1000 && writing_.load(); ++i)
            NapMs();
    }
    if (lockHolder_.load(std::memory_order_relaxed) == self) {
        // Failed inside log(), holding the lock: what is pending is this thread's to write.
        WriteAll(pending_.bytes.data(), pending_.bytes.size());
        pending_.bytes.clear();
        return;
    }
    for (int i = 0; i < 1000; ++i) {
        if (mutex_.try_lock()) {
            if (!writing_.load()) {
                WriteAll(pending_.bytes.data(), pending_.bytes.size());
                pending_.bytes.clear();
            }
            mutex_.unlock();
            return;
        }
        NapMs();
    }
}

void LogFileSink::set_pattern(const std::string& pattern)
{
    set_formatter(std::make_unique<spdlog::pattern_formatter>(pattern));
}

void LogFileSink::set_formatter(std::unique_ptr<spdlog::formatter> formatter)
{
    std::lock_guard<std::mutex> lock(mutex_);
    formatter_ = std::move(formatter);
    formatterId_.store(NextFormatterId(), std::memory_order_release);
}

spdlog::formatter& LogFileSink::ThreadFormatter()
{
    // A few sinks at most log at once (the main log and its companions).
    struct Copy {
        uint64_t id = 0;
        std::unique_ptr<spdlog::formatter> formatter;
    };
    thread_local std::array<Copy, 4> copies;
    thread_local size_t next = 0;
    const uint64_t id = formatterId_.load(std::memory_order_acquire);
    for (Copy& c : copies)
        if (c.id == id)
            return *c.formatter;
    Copy& c = copies[next++ % copies.size()];
    std::lock_guard<std::mutex> lock(mutex_);
    c.formatter = formatter_->clone();
    c.id = formatterId_.load(std::memory_order_relaxed);
    return *c.formatter;
}

void LogFileSink::Write(Batch& batch)
{
    size_t from = 0;
    for (size_t at : batch.rotations) {
        WriteAll(batch.bytes.data() + from, at - from);
        Rotate();
        from = at;
        outDone_.store(from);
    }
    WriteAll(batch.bytes.data() + from, batch.bytes.size() - from);
    outDone_.store(batch.bytes.size());
    batch.rotations.clear();
    // A burst's buffer is not kept for ever.
    if (batch.bytes.capacity() > 256 * 1024)
        std::string().swap(batch.bytes);
    else
        batch.bytes.clear();
}

void LogFileSink::WriteAll(const char* data, size_t size)
{
    while (size > 0 && fd_ >= 0) {
        const ssize_t n = ::write(fd_, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A full disk or a lost file: these records are gone; say so once per streak.
            if (!failing_)
                DebugTrace("[LogFileSink] write to %s failed: %s", path_.c_str(), std::strerror(errno));
            failing_ = true;
            return;
        }
        failing_ = false;
        data += n;
        size -= static_cast<size_t>(n);
    }
}

void LogFileSink::Rotate()
{
    ::close(fd_);
    fd_ = -1;
    for (size_t i = maxFiles_; i > 0; --i) {
        const std::string src = RotatedName(path_, i - 1);
        if (!Exists(src))
            continue;
        const std::string target = RotatedName(path_, i);
        if (std::rename(src.c_str(), target.c_str()) != 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (std::rename(src.c_str(), target.c_str()) != 0) {
                // Start the file afresh anyway, so that it does not grow past its limit.
                DebugTrace("[LogFileSink] failed renaming %s to %s: %s", src.c_str(), target.c_str(),
                           std::strerror(errno));
                break;
            }
        }
    }
    Open(true);
}
