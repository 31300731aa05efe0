#pragma once
// A private PulseAudio server for the tests that list, switch and lose loudspeakers: its own
// runtime folder (no D-Bus, no user session), null sinks loaded and unloaded as a USB
// loudspeaker comes and goes, and what reached a sink recorded from its monitor. Processes
// reach it through Env() (the test process too, once UseInThisProcess has run). The server is
// stopped and its folder removed when the object goes.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace vztest {

class PulseServer {
public:
    // Starts the server; ok() says whether it runs (the programs may be missing).
    PulseServer();
    ~PulseServer();
    PulseServer(const PulseServer&) = delete;
    PulseServer& operator=(const PulseServer&) = delete;

    bool ok() const { return !runtime_.empty(); }
    // XDG_RUNTIME_DIR and PULSE_SERVER for a client.
    std::vector<std::string> Env() const;
    // The server's address, as PULSE_SERVER takes it.
    std::string Address() const { return "unix:" + runtime_ + "/pulse/native"; }
    // Points this process's own clients (SDL in the test) at the server until the object goes.
    void UseInThisProcess();

    // Runs a client program (pactl, ...) to its end: whether it exited 0, its output in `out`.
    bool Run(const std::vector<std::string>& argv, std::string* out = nullptr) const;
    // Loads a null sink named `name` with `properties` ("device.description=..."): the module's
    // id, "" on failure. An idle null sink stalls a new stream after its first buffer: each
    // sink is kept busy with silence (KeepBusy) until it is unloaded.
    std::string LoadSink(const std::string& name, const std::string& properties);
    bool Unload(const std::string& module);
    // Keeps the sink busy with a stream of silence (see LoadSink); stopped with the object.
    void KeepBusy(const std::string& sink);
    // Records what reaches the sink from now on (s16le, 44.1 kHz, stereo), until Recorded.
    std::unique_ptr<Child> Record(const std::string& sink) const;
    // Stops the recorder and gives its frames (one 32-bit word a stereo frame).
    static std::vector<uint32_t> Recorded(Child& recorder);

private:
    void Stop();

    std::string runtime_;  // the server's XDG_RUNTIME_DIR; empty when none runs
    std::vector<std::unique_ptr<Child>> keepAlive_;
    bool usedHere_ = false;
    bool hadRuntime_ = false;
    std::string savedRuntime_;
};

}  // namespace vztest
