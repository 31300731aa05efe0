#pragma once
// The debug channel: printf-style texts on standard error, only while tracing is on
// (--trace or VUDAZUR_TRACE=1). Otherwise the texts go nowhere, like a debug stream
// that nobody listens to.

void SetTraceEnabled(bool on);
bool IsTraceEnabled();

// Formats into a 1024-byte buffer (at most 1023 characters) and writes it.
void DebugTrace(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Wide twin: a buffer of 1024 wide characters, written in the locale's charset.
void DebugTraceW(const wchar_t* fmt, ...);

// The calling thread's id as the traces print it after "[tid=".
unsigned long CurrentThreadId();
