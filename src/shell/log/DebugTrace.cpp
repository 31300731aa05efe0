/*
 * Both trace functions check one atomic switch before they format into a stack buffer, and then
 * share a single writer to standard error.
 */
#include "shell/log/DebugTrace.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>

#include "shell/text/TextConv.h"

namespace {
// Exactly "1" turns tracing on at start-up; "true" or "01" leaves it off until SetTraceEnabled.
std::atomic<bool> g_traceOn{[] {
    const char* v = std::getenv("VUDAZUR_TRACE");
    return v != nullptr && std::strcmp(v, "1") == 0;
}()};

void Emit(const char* text)
{
    // One write per trace keeps lines from different threads whole.
    std::string line(text);
    if (line.empty() || line.back() != '\n')
        line.push_back('\n');
    ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
    (void)ignored;
}
}  // namespace

void SetTraceEnabled(bool on) { g_traceOn.store(on); }
bool IsTraceEnabled() { return g_traceOn.load(std::memory_order_relaxed); }

void DebugTrace(const char* fmt, ...)
{
    if (!IsTraceEnabled())
        return;
    char buf[1024] = {};
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    Emit(buf);
}

void DebugTraceW(const wchar_t* fmt, ...)
{
    if (!IsTraceEnabled())
        return;
    wchar_t buf[1024] = {};
    va_list ap;
    va_start(ap, fmt);
    std::vswprintf(buf, 1024, fmt, ap);
    va_end(ap);
    // vswprintf fails on a text that does not fit and need not terminate the buffer, so the end is
    // set here before WideToAnsi looks for it.
    buf[1023] = L'\0';
    Emit(WideToAnsi(buf).c_str());
}

unsigned long CurrentThreadId()
{
    // The kernel's thread id, as ps and gdb show it, not the pthread_self handle.
    return static_cast<unsigned long>(::syscall(SYS_gettid));
}
