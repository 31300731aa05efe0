#pragma once
// The configuration test (--check): reads the program folder as the terminal would and says
// what is wrong with it, one line per finding, without taking the single-instance lock,
// opening a port or the loudspeaker, or playing anything.

struct Options;
struct WindowMode;

// Runs the test for `opts` (the program folder already chosen); `window` is the window
// program's mode (null for the service program), whose own checks run last. The exit code:
// 0 when nothing is wrong, 1 otherwise.
int RunCheck(const Options& opts, const char* program, const WindowMode* window);
