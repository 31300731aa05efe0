#pragma once
// The loudspeaker list (--list-devices): the output devices as the window lists them, the
// one saved in the settings marked.

struct Options;

// Prints the list on standard output; the exit code.
int RunListDevices(const Options& opts, const char* program);
