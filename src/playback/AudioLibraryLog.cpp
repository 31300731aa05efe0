#include "playback/AudioLibraryLog.h"

#include <cstdarg>
#include <cstdio>
#include <dlfcn.h>
#include <mutex>

#include <SDL2/SDL.h>

#include "shell/log/DebugTrace.h"

namespace {

// ALSA's handler type and the two functions it is used with (alsa/error.h), declared here so
// that the build needs no ALSA headers.
using AlsaErrorHandler = void (*)(const char* file, int line, const char* function, int err, const char* fmt, ...);
using AlsaSetErrorHandler = int (*)(AlsaErrorHandler handler);
using AlsaStrError = const char* (*)(int err);

AlsaStrError g_alsaStrError = nullptr;

void OnSdlMessage(void*, int category, SDL_LogPriority priority, const char* message)
{
    DebugTrace("[SDL] category %d priority %d: %s", category, static_cast<int>(priority), message);
}

void OnAlsaError(const char* file, int line, const char* function, int err, const char* fmt, ...)
{
    if (!IsTraceEnabled())
        return;
    char text[768] = {};
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
    const char* reason = err != 0 && g_alsaStrError != nullptr ? g_alsaStrError(err) : nullptr;
    DebugTrace("ALSA lib %s:%d:(%s) %s%s%s", file, line, function, text, reason != nullptr ? ": " : "",
               reason != nullptr ? reason : "");
}

void RouteAlsa()
{
    // SDL links libasound (or loads it when its ALSA driver starts): the same library, so
    // the handler set here is the one its messages meet.
    void* alsa = ::dlopen("libasound.so.2", RTLD_LAZY | RTLD_LOCAL);
    if (alsa == nullptr) {
        DebugTrace("[RouteAudioLibraryMessages] no ALSA library: %s", ::dlerror());
        return;
    }
    const auto set = reinterpret_cast<AlsaSetErrorHandler>(::dlsym(alsa, "snd_lib_error_set_handler"));
    g_alsaStrError = reinterpret_cast<AlsaStrError>(::dlsym(alsa, "snd_strerror"));
    if (set != nullptr)
        set(&OnAlsaError);
}

// PulseAudio's client library logs its errors to standard error whatever PULSE_LOG says (the
// variable only adds lower levels; PULSE_LOG_SYSLOG and PULSE_LOG_JOURNAL send them to the
// journal all the same), and has no hook for another output. Its log target can be set,
// though: the functions are PulseAudio's own (libpulsecommon, which libpulse links), reached
// through libpulse's handle. pa_log_parse_target, which names targets by text, also marks the
// API this call is written for. Outside tracing the target is "null"; with tracing the lines
// go to standard error as the debug channel's do.
void RoutePulse()
{
    if (IsTraceEnabled())
        return;
    void* pulse = ::dlopen("libpulse.so.0", RTLD_LAZY | RTLD_LOCAL);
    if (pulse == nullptr)
        return;
    using ParseTarget = void* (*)(const char* text);
    using SetTarget = void (*)(void* target);
    using FreeTarget = void (*)(void* target);
    const auto parse = reinterpret_cast<ParseTarget>(::dlsym(pulse, "pa_log_parse_target"));
    const auto set = reinterpret_cast<SetTarget>(::dlsym(pulse, "pa_log_set_target"));
    const auto release = reinterpret_cast<FreeTarget>(::dlsym(pulse, "pa_log_target_free"));
    if (parse == nullptr || set == nullptr || release == nullptr)
        return;
    void* target = parse("null");
    if (target == nullptr)
        return;
    set(target);  // copied by the library
    release(target);
}

}  // namespace

void RouteAudioLibraryMessages()
{
    static std::once_flag once;
    std::call_once(once, [] {
        SDL_LogSetOutputFunction(&OnSdlMessage, nullptr);
        RouteAlsa();
        RoutePulse();
    });
}
