#include "shell/log/Log.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <unistd.h>

#include <spdlog/details/registry.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/spdlog.h>

#include "shell/log/DebugTrace.h"
#include "shell/log/LogFileSink.h"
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

LoggerSlot& MainLoggerSlot() { return g_mainLogger; }
const LoggerSlot& GetMainLogger() { return g_mainLogger; }

void InitLogger(LoggerSlot& slot, const std::string& path, const std::string& name)
{
    try {
        auto sink = std::make_shared<LogFileSink>(path, 0x500000, 7);
        auto logger = std::make_shared<spdlog::logger>(name, std::move(sink));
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

void ShutdownLogger()
{
    if (g_mainLogger)
        g_mainLogger->flush();
    g_mainLogger.reset();
    spdlog::shutdown();
}
