// The terminal's process, shared by its two programs: start-up, the main loop (the window's, or
// the headless one) and the ordered teardown.

#include "app/Program.h"

#include <clocale>
#include <cstdio>
#include <string>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include "app/HeadlessFrontEnd.h"
#include "app/Options.h"
#include "backend/MessageKey.h"
#include "playback/VoicePlayer.h"
#include "shell/instance/ControlSocket.h"
#include "shell/log/DebugTrace.h"
#include "shell/log/Log.h"
#include "shell/files/Paths.h"
#include "app/ServerApp.h"
#include "shell/settings/ServerCfg.h"
#include "shell/instance/SingleInstance.h"
#include "voiceconfig/ScheduleTick.h"
#include "voiceconfig/VoiceConfig.h"

namespace {

// A second launch, refused by the single-instance lock: a launch with a window by the
// running copy's own user asks that copy to show its window; otherwise, or when the running
// copy has no window, it says who runs. Nothing is logged; the exit code is 0.
int SecondLaunch(const char* program, const SingleInstance& instance, const Options& opts)
{
    const SingleInstance::Holder holder = instance.RunningHolder();
    if (!opts.headless && holder.known() && holder.uid == ::geteuid()) {
        std::string reply, error;
        const std::string socketPath =
            ControlSocket::PathFor(SingleInstance::LockDir(opts.lockDir), SingleInstance::kInstanceId);
        if (ControlSocket::Request(socketPath, ControlSocket::kShowRequest, reply, error) &&
            reply == ControlSocket::kOkReply)
            return 0;
    }
    std::fprintf(stderr, "%s: already running (%s)\n", program, SingleInstance::Describe(holder).c_str());
    return 0;
}

// Runs the headless main loop: the tick at once and every 30 s, until SIGINT/SIGTERM.
int RunHeadless(ServerApp& app)
{
    // SIGINT/SIGTERM are taken before anything starts: one that arrives during start-up
    // waits in the signal set and ends the program in order once the loop runs.
    boost::asio::io_context io;
    boost::asio::signal_set signals(io, SIGINT, SIGTERM);

    HeadlessFrontEnd frontEnd;
    app.SelectSavedSoundCard();
    app.StartServices(&frontEnd);

    ScheduleTick tick(app.GetPlayer(), app.GetCatalogue(), frontEnd);
    boost::asio::steady_timer timer(io);
    std::function<void()> schedule = [&]() {
        tick.OnTick();
        timer.expires_after(std::chrono::milliseconds(ScheduleTick::kPeriodMs));
        timer.async_wait([&](const boost::system::error_code& ec) {
            if (!ec)
                schedule();
        });
    };
    signals.async_wait([&](const boost::system::error_code&, int) {
        timer.cancel();
        io.stop();
    });
    boost::asio::post(io, schedule);
    io.run();
    return 0;
}

}  // namespace

int RunProgram(int argc, char** argv, const char* program, const WindowMode* window)
{
    Options opts;
    std::string error;
    if (!ParseOptions(argc, argv, opts, error)) {
        std::fprintf(stderr, "%s: %s\n%s", program, error.c_str(), UsageText(program, window != nullptr).c_str());
        return 2;
    }
    if (opts.help) {
        std::fputs(UsageText(program, window != nullptr).c_str(), stdout);
        return 0;
    }
    if (window == nullptr)
        opts.headless = true;  // the service program has no window
    if (opts.version) {
        std::printf("%s\n", VZ_VERSION);
        return 0;
    }
    std::setlocale(LC_CTYPE, "");
    if (opts.trace)
        SetTraceEnabled(true);
    if (!opts.home.empty())
        SetModuleFolderOverride(opts.home);

    // 1. One copy per machine, whatever the user or the environment.
    SingleInstance instance;
    switch (instance.Acquire(opts.lockDir, SingleInstance::kInstanceId, error)) {
    case SingleInstance::Result::Failed:
        std::fprintf(stderr, "%s: %s\n", program, error.c_str());
        return 1;
    case SingleInstance::Result::Running:
        DebugTrace("alread start!");
        return SecondLaunch(program, instance, opts);
    case SingleInstance::Result::Acquired:
        break;
    }

    // 2. The log, 3. the application object, 4. the settings.
    const std::string folder = GetModuleFolder();
    InitLogger(MainLoggerSlot(), folder + "qmVoiceSrv.log", "main");

    // The control socket beside the lock, for later launches (and tools) to reach this copy.
    // Until the window exists there is none to show.
    ControlSocket control;
    control.Handle(ControlSocket::kShowRequest,
                   [](const std::string&) { return std::string(ControlSocket::kNoWindowReply); });
    if (!control.Start(ControlSocket::PathFor(SingleInstance::LockDir(opts.lockDir), SingleInstance::kInstanceId),
                       error))
        LOG_ERROR("main", "{}", error);

    ServerApp& app = ServerApp::GetInstance();
    app.SetPorts(opts.tcpPort, opts.httpPort);
    VoiceConfig::GetInstance().SetBackendPort(opts.backendPort);
    app.GetSettings().ParseCfg(folder + "Vudazuruzorav.ini");
    LoadInstallationKey(folder);

    // 7. The program folder becomes the current directory.
    if (!folder.empty() && ::chdir(folder.c_str()) != 0)
        DebugTrace("chdir %s failed", folder.c_str());

    int code = 0;
    if (opts.headless) {
        code = RunHeadless(app);
    } else if (window->available()) {
        code = window->run(argc, argv, app, &control);
    } else {
        std::fprintf(stderr, "%s: %s, running headless\n", program, window->unavailableReason);
        code = RunHeadless(app);
    }

    control.Stop();  // no requests during the teardown
    app.Shutdown();
    ShutdownLogger();
    return code;
}
