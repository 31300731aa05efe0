#pragma once
// The file log: one rotating logger named "main" whose lines are scrambled hexadecimal
// text (ScrambleLine). Every record carries the qualified function name as its source
// location; use the LOG_INFO / LOG_ERROR macros.

#include <cstdint>
#include <memory>
#include <string>

#include <spdlog/logger.h>

using LoggerSlot = std::shared_ptr<spdlog::logger>;

// Creates the logger on `path` (5 MiB x 7 files) and stores it in `slot`; on failure the
// slot stays empty and the reason goes to the debug channel.
void InitLogger(LoggerSlot& slot, const std::string& path, const std::string& name);
// The process-wide slot filled by start-up; empty when there is no file log.
LoggerSlot& MainLoggerSlot();
const LoggerSlot& GetMainLogger();
// Last step of the teardown: flush and drop every logger and the flusher thread.
void ShutdownLogger();

// Scrambles one line with the key bytes taken from `tick` (see the log format in README).
std::string ScrambleLine(const std::string& text, uint32_t tick);
std::string ScrambleLine(const std::string& text);
// The reverse; false when `line` is not a scrambled line (odd length, not hex, too short).
bool UnscrambleLine(const std::string& line, std::string& text);

#define VZ_LOG_AT(lvl, func, ...)                                                         \
    do {                                                                                  \
        const auto& vz_logger_ = ::GetMainLogger();                                       \
        if (vz_logger_)                                                                   \
            vz_logger_->log(::spdlog::source_loc{"", __LINE__, func}, lvl, __VA_ARGS__); \
    } while (0)

#define LOG_INFO(func, ...) VZ_LOG_AT(::spdlog::level::info, func, __VA_ARGS__)
#define LOG_ERROR(func, ...) VZ_LOG_AT(::spdlog::level::err, func, __VA_ARGS__)
