/*
 * Swaps a logger with one in-memory sink into the main log's slot and puts the previous logger
 * back on destruction. spdlog writes to the sink under the sink's mutex, and readers copy the
 * lines under that same mutex, so a test works on a snapshot. Captures that overlap must end in
 * reverse order, or the wrong logger is left in the slot.
 */
#pragma once
// Routes the main log into memory for the test's lifetime.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "shell/log/Log.h"

namespace vztest {

// The main log's records as "function|level|text", for the test's lifetime. Safe to read
// while other threads log.
class LogCapture {
public:
    LogCapture()
    {
        saved_ = MainLoggerSlot();
        sink_ = std::make_shared<Sink>();
        auto logger = std::make_shared<spdlog::logger>("capture", sink_);
        // Must follow the attaching of the sink, since set_pattern hands a formatter to the sinks
        // the logger already has.
        logger->set_pattern("%!|%l|%v");
        logger->set_level(spdlog::level::info);
        MainLoggerSlot() = logger;
    }
    ~LogCapture() { MainLoggerSlot() = saved_; }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> Lines() const { return sink_->Lines(); }
    // Lines whose text contains `part`.
    std::vector<std::string> Matching(const std::string& part) const
    {
        std::vector<std::string> out;
        // The search covers the whole stored line, so "|warning|" selects by level.
        for (const auto& l : Lines())
            if (l.find(part) != std::string::npos)
                out.push_back(l);
        return out;
    }
    std::string All() const
    {
        std::string s;
        for (const auto& l : Lines())
            s += l + "\n";
        return s;
    }

private:
    class Sink : public spdlog::sinks::base_sink<std::mutex> {
    public:
        std::vector<std::string> Lines()
        {
            std::lock_guard<std::mutex> lk(this->mutex_);
            return lines_;
        }

    protected:
        void sink_it_(const spdlog::details::log_msg& msg) override
        {
            spdlog::memory_buf_t buf;
            this->formatter_->format(msg, buf);
            std::string line(buf.data(), buf.size());
            // The formatter ends each record with a line break, cut here.
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
                line.pop_back();
            lines_.push_back(line);
        }
        void flush_() override {}

    private:
        std::vector<std::string> lines_;
    };

    std::shared_ptr<Sink> sink_;
    LoggerSlot saved_;
};

}  // namespace vztest
