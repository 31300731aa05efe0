#pragma once
#include <cstdint>
#include <string>

struct Options {
    std::string home;
    bool headless = false;
    bool trace = false;
    bool help = false;
    bool version = false;
    // Tasks that run instead of the terminal: a configuration test (with `pull`: one pull
    // from the backend too) and the list of loudspeakers.
    bool check = false;
    bool pull = false;
    bool listDevices = false;
    uint16_t tcpPort = 7706;
    uint16_t httpPort = 7707;
    uint16_t backendPort = 6005;
    // --status-listen ADDRESS:PORT: the status listener's address, over the settings' one.
    std::string statusListen;
    // The folder of the single-instance lock and the control socket; empty: the machine-wide
    // default. Tests give each terminal a folder of its own.
    std::string lockDir;
};

// False with a message in `error` for an unknown option or a bad value.
bool ParseOptions(int argc, char** argv, Options& opts, std::string& error);
// The options of `program`; the window program's (`withWindow`) or the service program's.
std::string UsageText(const std::string& program, bool withWindow);
