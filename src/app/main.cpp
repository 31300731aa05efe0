// VuDazurUzorav: the voice terminal. Start-up, the main loop and the ordered teardown.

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
#include "shell/DebugTrace.h"
#include "shell/Log.h"
#include "shell/Paths.h"
#include "shell/ServerApp.h"
#include "shell/ServerCfg.h"
#include "shell/SingleInstance.h"
#include "voiceconfig/ScheduleTick.h"
#include "voiceconfig/VoiceConfig.h"
#ifdef VZ_WITH_UI
#include "ui/WindowApp.h"
#endif

namespace {

const char kInstanceId[] = "{05FB1683-A55A-41BE-BCCE-F78941B52998}";

// Runs the headless main loop: the tick at once and every 30 s, until SIGINT/SIGTERM.
int RunHeadless(ServerApp& app)
{
    // Declared before the tick and the timer, which are destroyed first on return; the tick is
    // built with this object.
    HeadlessFrontEnd frontEnd;
    app.SelectSavedSoundCard();
    app.StartServices(&frontEnd);

    boost::asio::io_context io;
    ScheduleTick tick(app.GetPlayer(), app.GetCatalogue(), frontEnd);
    boost::asio::steady_timer timer(io);
    // A std::function, so that the timer handler can call it again by name. The timer is set after
    // OnTick returns, so a tick that takes 2 s starts the next one 32 s after its own start, and
    // ticks never overlap.
    std::function<void()> schedule = [&]() {
        tick.OnTick();
        timer.expires_after(std::chrono::milliseconds(ScheduleTick::kPeriodMs));
        // A cancelled wait arrives with an error code, which ends the chain instead of starting
        // another tick.
        timer.async_wait([&](const boost::system::error_code& ec) {
            if (!ec)
                schedule();
        });
    };
    // Asio delivers the signal as an ordinary handler inside io.run(), on this thread, so it
    // cannot interrupt a tick halfway; a signal during OnTick waits until it returns.
    boost::asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code&, int) {
        timer.cancel();
        io.stop();
    });
    // Posted rather than called, so the first tick runs within io.run() with the signal handler
    // already registered.
    boost::asio::post(io, schedule);
    io.run();
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    Options opts;
    std::string error;
    if (!ParseOptions(argc, argv, opts, error)) {
        std::fprintf(stderr, "VuDazurUzorav: %s\n%s", error.c_str(), UsageText());
        return 2;
    }
    if (opts.help) {
        std::fputs(UsageText(), stdout);
        return 0;
    }
    if (opts.version) {
        std::printf("%s\n", VZ_VERSION);
        return 0;
    }
    // Only the character type category follows the environment; number formatting keeps the "C"
    // decimal point.
    std::setlocale(LC_CTYPE, "");
    if (opts.trace)
        SetTraceEnabled(true);
    // Must precede GetModuleFolder below, whose result locates the log, the settings and the key.
    if (!opts.home.empty())
        SetModuleFolderOverride(opts.home);

    // 1. One copy at a time.
    SingleInstance instance;
    // `instance` is a local of main, so it lives until the teardown is over. A failed acquire
    // exits with 0, unlike bad options, which give 2.
    if (!instance.Acquire(kInstanceId)) {
        DebugTrace("alread start!");
        return 0;
    }

    // 2. The log, 3. the application object, 4. the settings.
    const std::string folder = GetModuleFolder();
    InitLogger(MainLoggerSlot(), folder + "qmVoiceSrv.log", "main");
    ServerApp& app = ServerApp::GetInstance();
    app.SetPorts(opts.tcpPort, opts.httpPort);
    VoiceConfig::GetInstance().SetBackendPort(opts.backendPort);
    app.GetSettings().ParseCfg(folder + "Vudazuruzorav.ini");
    LoadInstallationKey(folder);

    // 7. The program folder becomes the current directory.
    if (!folder.empty() && ::chdir(folder.c_str()) != 0)
        DebugTrace("chdir %s failed", folder.c_str());

    int code = 0;
#ifdef VZ_WITH_UI
    if (!opts.headless && WindowAvailable()) {
        code = RunWindowApp(argc, argv, app);
    } else {
        if (!opts.headless)
            std::fprintf(stderr, "VuDazurUzorav: no display available, running headless\n");
        code = RunHeadless(app);
    }
#else
    if (!opts.headless)
        std::fprintf(stderr, "VuDazurUzorav: built without the window, running headless\n");
    code = RunHeadless(app);
#endif

    // The logger closes last, so that Shutdown can still write to it.
    app.Shutdown();
    ShutdownLogger();
    return code;
}
