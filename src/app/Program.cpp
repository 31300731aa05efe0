// The terminal's process, shared by its two programs: start-up, the main loop (the window's, or
// the headless one) and the ordered teardown.

#include "app/Program.h"

#include <chrono>
#include <clocale>
#include <cstdio>
#include <string>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include "app/Check.h"
#include "app/HeadlessFrontEnd.h"
#include "app/ListDevices.h"
#include "app/Options.h"
#include "app/PrivateConfigHome.h"
#include "playback/VoicePlayer.h"
#include "shell/instance/ControlSocket.h"
#include "shell/log/DebugTrace.h"
#include "shell/log/Log.h"
#include "shell/files/Paths.h"
#include "app/ServerApp.h"
#include "app/ServiceNotify.h"
#include "app/StatusReport.h"
#include "inbound/HttpServer.h"
#include "inbound/SocketServer.h"
#include "shell/settings/ServerCfg.h"
#include "shell/instance/SingleInstance.h"
#include "app/ScheduleTick.h"
#include "voiceconfig/VoiceConfig.h"

namespace {

// A second launch, refused by the single-instance lock: a launch with a window by the
// running copy's own user asks that copy to show its window; otherwise, or when the running
// copy has no window (or its control socket is not the terminal's), it says who runs.
// Nothing is logged; the exit code is 0.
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

// Runs the headless main loop: the tick at once and every 30 s, until SIGINT/SIGTERM; SIGHUP
// reloads (ServerApp::Reload) on this loop's thread. Under a service manager: READY=1 once
// both servers have started (or failed to: the terminal runs on without that server), then
// WATCHDOG=1 and the STATUS= line from every tick and whenever the latest open of the
// loudspeaker starts or stops failing, and RELOADING=1 ... READY=1 around a reload.
int RunHeadless(ServerApp& app, const ServiceNotify& notify, const StatusReport& status)
{
    // SIGINT/SIGTERM are taken before anything starts: one that arrives during start-up
    // waits in the signal set and ends the program in order once the loop runs. So is SIGHUP,
    // whose default action would end the program: one that arrives during start-up reloads
    // once the loop runs.
    boost::asio::io_context io;
    boost::asio::signal_set signals(io, SIGINT, SIGTERM);
    boost::asio::signal_set reloadSignal(io, SIGHUP);

    HeadlessFrontEnd frontEnd;
    // STATUS= follows the loudspeaker at once when no device opens any more, or one does
    // again (the device tells it on its own threads: only posted from there).
    AudioEngine& audio = app.GetPlayer().Engine();
    if (notify.Enabled())
        audio.SetOpenFailedWatch(
            [&io, &notify, &status]() { boost::asio::post(io, [&notify, &status]() { notify.Status(status.Summary()); }); });
    app.SelectSavedSoundCard();
    app.StartServices(&frontEnd);

    ScheduleTick tick(app.GetPlayer(), app.GetCatalogue(), app.GetVoiceConfig(), frontEnd);
    boost::asio::steady_timer timer(io);
    boost::asio::steady_timer readyTimer(io);
    bool ready = false;  // READY=1 went out (the manager hears of reloads only after it)
    std::function<void()> awaitServers = [&]() {
        if (app.GetSocketServer().StartSettled() && app.GetHttpServer().StartSettled()) {
            ready = true;
            notify.Ready(status.Summary());
            return;
        }
        readyTimer.expires_after(std::chrono::milliseconds(5));
        readyTimer.async_wait([&](const boost::system::error_code& ec) {
            if (!ec)
                awaitServers();
        });
    };
    if (notify.Enabled())
        boost::asio::post(io, awaitServers);
    std::function<void()> schedule = [&]() {
        tick.OnTick();
        notify.Watchdog();
        if (notify.Enabled())
            notify.Status(status.Summary());
        timer.expires_after(std::chrono::milliseconds(ScheduleTick::kPeriodMs));
        timer.async_wait([&](const boost::system::error_code& ec) {
            if (!ec)
                schedule();
        });
    };
    std::function<void()> awaitReload = [&]() {
        reloadSignal.async_wait([&](const boost::system::error_code& ec, int) {
            if (ec)
                return;
            if (ready)
                notify.Reloading();
            app.Reload();
            if (ready)
                notify.Ready(status.Summary());
            awaitReload();
        });
    };
    awaitReload();
    signals.async_wait([&](const boost::system::error_code&, int) {
        timer.cancel();
        readyTimer.cancel();
        reloadSignal.cancel();
        io.stop();
    });
    boost::asio::post(io, schedule);
    // The first configuration to come into use (the stored copy, or the first pull taken)
    // gets a tick of its own on this loop, so that an entry of the minute the terminal started
    // in is not missed waiting for the next period; the period itself runs on.
    VoiceConfig& config = app.GetVoiceConfig();
    config.SetFirstConfigurationHook([&]() {
        boost::asio::post(io, [&]() {
            tick.OnTick();
            if (notify.Enabled())
                notify.Status(status.Summary());
        });
    });
    io.run();
    audio.SetOpenFailedWatch(nullptr);
    config.SetFirstConfigurationHook({});
    return 0;
}

}  // namespace

int RunProgram(int argc, char** argv, const char* program, const WindowMode* window)
{
    const auto startedAt = std::chrono::system_clock::now();
    const auto startedMono = std::chrono::steady_clock::now();
    Options opts;
    std::string error;
    if (!ParseOptions(argc, argv, opts, error)) {
        std::fprintf(stderr, "%s: %s\nSee '%s --help'.\n", program, error.c_str(), program);
        return 2;
    }
    // The program folder's default depends on which program this is (when installed).
    SetProgramKind(window == nullptr ? ProgramKind::Service : ProgramKind::Window);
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
    // Before the sound library starts, and before any thread: the library's per-user files
    // stay out of the program folder when that is the user's home (the system unit's user).
    const PrivateConfigHome configHome(GetModuleFolder());
    // Tasks beside a running terminal: no lock, no port, no log of the terminal's.
    if (opts.check)
        return RunCheck(opts, program, window);
    if (opts.listDevices)
        return RunListDevices(opts, program);

    // 1. One copy per machine, whatever the user or the environment.
    SingleInstance instance;
    switch (instance.Acquire(opts.lockDir, SingleInstance::kInstanceId, error)) {
    case SingleInstance::Result::Failed:
        std::fprintf(stderr, "%s: %s\n", program, error.c_str());
        return 1;
    case SingleInstance::Result::NotPermitted:
        // Not this user's to run (a desktop session's autostart of a user outside the
        // terminal's group): one line and a quiet exit, every login alike.
        std::fprintf(stderr, "%s: %s\n", program, error.c_str());
        return 0;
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

    // The application object lives until the return; app.Shutdown() below tears it down in
    // order, before the log ends.
    ServerApp app;
    app.SetPorts(opts.tcpPort, opts.httpPort);
    app.GetVoiceConfig().SetBackendPort(opts.backendPort);
    app.GetSettings().ParseCfg(folder + "Vudazuruzorav.ini");
    app.GetKeyHolder().LoadInstallationKey(folder);
    app.SetStatusListen(opts.statusListen, startedAt, startedMono);
    // The status query reads the live parts; the settings and the key are in place now.
    const StatusReport status(app, startedAt, startedMono);
    control.Handle(ControlSocket::kStatusRequest, [status](const std::string&) { return status.Line(); });

    // The first line of the operator's story.
    {
        const std::string bgip = app.GetSettings().bgip();
        LOG_NOTICE("main", "[main] {} {} started: folder {}, TCP port {}, HTTP port {}, backend {}", program,
                   VZ_VERSION, folder, opts.tcpPort, opts.httpPort,
                   bgip.empty() ? std::string("not set") : bgip + ":" + std::to_string(opts.backendPort));
    }

    // 7. The program folder becomes the current directory.
    if (!folder.empty() && ::chdir(folder.c_str()) != 0)
        DebugTrace("chdir %s failed", folder.c_str());

    const ServiceNotify notify;
    int code = 0;
    if (opts.headless) {
        code = RunHeadless(app, notify, status);
    } else if (window->available()) {
        code = window->run(argc, argv, app, &control);
    } else {
        std::fprintf(stderr, "%s: %s, running headless\n", program, window->unavailableReason);
        code = RunHeadless(app, notify, status);
    }

    notify.Stopping();
    control.Stop();  // no requests during the teardown
    app.Shutdown();
    LOG_NOTICE("main", "[main] {} stopped", program);
    ShutdownLogger();
    return code;
}
