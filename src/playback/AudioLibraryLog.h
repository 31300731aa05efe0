#pragma once
// The sound libraries' own messages go to the debug channel (DebugTrace: standard error only
// while tracing is on) instead of straight to standard error, where under the system unit
// they would fill the journal: ALSA prints eight "ALSA lib ..." lines for every device that
// does not open, and SDL a line of its own for some drivers. The program's own line about a
// device that does not open is in the log and on standard error once, as ever.
//
// - SDL: its log output function (SDL_LogSetOutputFunction).
// - ALSA: its error handler (snd_lib_error_set_handler), looked up in the libasound that SDL
//   uses through dlopen: the program links no ALSA library of its own, and where none is
//   installed there is nothing to quiet.
// - PulseAudio's client library: it has no output hook, and PULSE_LOG only adds lower levels
//   to its errors; its log target (PulseAudio's own pa_log_set_target, reached the same way
//   through libpulse) is "null" unless tracing is on, when its lines stay on standard error.
//
// Threads: RouteAudioLibraryMessages may be called from any thread, any number of times; it
// sets the handlers once, before SDL's audio first starts. The handlers run on whichever
// thread the libraries call them and only format and write. Lifetime: the process; the
// handles on the libraries are never closed, so each library (and what was set in it) stays
// in place when SDL unloads its drivers and loads them again.
void RouteAudioLibraryMessages();
