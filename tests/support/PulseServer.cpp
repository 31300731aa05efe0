/*
 * Runs a private PulseAudio daemon and drives it through the command-line clients, each started
 * with the environment that leads to this server. The runtime folder's path doubles as the state:
 * it is set before the daemon starts, because the environment is built from it, and is emptied
 * when the server is stopped or fails to start.
 */
#include "PulseServer.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace vztest {

namespace {
const char kPulseAudio[] = "/usr/bin/pulseaudio";
const char kPactl[] = "/usr/bin/pactl";
const char kPacat[] = "/usr/bin/pacat";
const char kParec[] = "/usr/bin/parec";
}  // namespace

PulseServer::PulseServer()
{
    for (const char* program : {kPulseAudio, kPactl, kPacat, kParec})
        if (::access(program, X_OK) != 0)
            return;
    char tmpl[] = "/tmp/vzpulse.XXXXXX";
    if (::mkdtemp(tmpl) == nullptr)
        return;
    runtime_ = tmpl;
    ::chmod(runtime_.c_str(), 0700);
    // With -D the started process exits once the daemon is up, so its exit code reports the start;
    // the daemon itself lives on and is later found through its pid file.
    Child daemon({kPulseAudio, "-D", "-n", "--exit-idle-time=-1", "--system=false",
                  "--load=module-native-protocol-unix", "--log-target=file:" + runtime_ + "/pulse.log"},
                 Env());
    if (daemon.Wait(15s) != 0 || !WaitFor([this] { return Run({kPactl, "info"}); }, 10s))
        Stop();
}

PulseServer::~PulseServer() { Stop(); }

void PulseServer::Stop()
{
    // The silence streams go first, while their server still runs.
    keepAlive_.clear();
    if (usedHere_) {
        ::unsetenv("PULSE_SERVER");
        if (hadRuntime_)
            ::setenv("XDG_RUNTIME_DIR", savedRuntime_.c_str(), 1);
        else
            ::unsetenv("XDG_RUNTIME_DIR");
        usedHere_ = false;
    }
    if (runtime_.empty())
        return;
    // Read before the folder is removed, as the pid file lies inside it.
    const std::string pid = ReadFile(runtime_ + "/pulse/pid");
    const pid_t p = static_cast<pid_t>(std::atol(pid.c_str()));
    // A missing or empty file gives 0, and kill with pid 0 would signal the test's own process
    // group.
    if (p > 0) {
        ::kill(p, SIGTERM);
        // Signal 0 only probes: kill fails once the process is gone.
        WaitFor([p] { return ::kill(p, 0) != 0; }, 5s);
    }
    Child rm({"/bin/rm", "-rf", runtime_});
    rm.Wait(5s);
    runtime_.clear();
}

std::vector<std::string> PulseServer::Env() const
{
    return {"XDG_RUNTIME_DIR=" + runtime_, "PULSE_SERVER=" + Address()};
}

void PulseServer::UseInThisProcess()
{
    // A second call would save the private folder as the value to restore.
    if (usedHere_)
        return;
    const char* old = std::getenv("XDG_RUNTIME_DIR");
    hadRuntime_ = old != nullptr;
    savedRuntime_ = old ? old : "";
    ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
    ::setenv("PULSE_SERVER", Address().c_str(), 1);
    usedHere_ = true;
}

bool PulseServer::Run(const std::vector<std::string>& argv, std::string* out) const
{
    Child child(argv, Env());
    const int code = child.Wait(10s);
    if (out)
        *out = child.Stdout();
    return code == 0;
}

std::string PulseServer::LoadSink(const std::string& name, const std::string& properties)
{
    std::string out;
    if (!Run({kPactl, "load-module", "module-null-sink", "sink_name=" + name, "sink_properties=" + properties}, &out))
        return std::string();
    // pactl ends the module id with a line break; without it the id can be passed to Unload as it
    // is.
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    KeepBusy(name);
    return out;
}

bool PulseServer::Unload(const std::string& module) { return Run({kPactl, "unload-module", module}); }

void PulseServer::KeepBusy(const std::string& sink)
{
    keepAlive_.push_back(std::make_unique<Child>(
        std::vector<std::string>{kPacat, "-p", "-d", sink, "--latency-msec=10", "--raw", "/dev/zero"}, Env()));
}

std::unique_ptr<Child> PulseServer::Record(const std::string& sink) const
{
    return std::make_unique<Child>(
        std::vector<std::string>{kParec, "-d", sink + ".monitor", "--raw", "--latency-msec=20"}, Env());
}

std::vector<uint32_t> PulseServer::Recorded(Child& recorder)
{
    recorder.Signal(SIGINT);
    recorder.Wait(5s);
    const std::string bytes = recorder.Stdout();
    // A stereo 16-bit frame is 4 bytes, and a partial last one is dropped: 4099 bytes give 1024
    // frames.
    std::vector<uint32_t> frames(bytes.size() / sizeof(uint32_t));
    std::memcpy(frames.data(), bytes.data(), frames.size() * sizeof(uint32_t));
    return frames;
}

}  // namespace vztest
