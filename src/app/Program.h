#pragma once
// The terminal's process as its two programs share it: the window program (VuDazurUzorav,
// which also runs without a window) and the service program (vudazuruzoravd, which never
// has one and so links no window toolkit). Each main() is one call of RunProgram.
//
// Threads: RunProgram runs on the process's first thread from start-up to the end of the
// teardown; the window mode's run() runs on it too.

class CheckFindings;
class ControlSocket;
class ServerApp;

// How the window program brings up its window; the service program has none.
struct WindowMode {
    // Whether a display can be opened now.
    bool (*available)();
    // Runs the window and tray until the operator quits (the program's exit code); start-up
    // steps 1-7 are done, the teardown follows the return.
    int (*run)(int argc, char** argv, ServerApp& app, ControlSocket* control);
    // Said on standard error when the window was wanted but cannot be had.
    const char* unavailableReason;
    // The window program's own part of --check (what the window needs that the service does
    // not); null when it has none.
    void (*check)(CheckFindings& findings) = nullptr;
};

// Parses the command line, takes the single-instance lock, starts the terminal, runs it
// (with the window when `window` is given, it is not --headless and a display is there;
// headless otherwise) and tears it down. `program` names the program in its messages and
// usage. Returns the process's exit code.
int RunProgram(int argc, char** argv, const char* program, const WindowMode* window);
