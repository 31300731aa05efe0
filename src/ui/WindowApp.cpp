#include "ui/WindowApp.h"

#include <cstdlib>

#include <QApplication>

#include "shell/ServerApp.h"
#include "ui/AppDlgServices.h"
#include "ui/CMainDlg.h"
#include "ui/QuitSignalWatcher.h"
#include "ui/ServerErrorRelay.h"
#include "ui/UiLook.h"

// The images are compiled into this static library; register them by hand (the linker
// would drop an initialiser nobody refers to). Outside any namespace, as Qt requires.
static void InitUiResources()
{
    Q_INIT_RESOURCE(vudazur);
}

namespace {
bool EnvSet(const char* name)
{
    const char* value = std::getenv(name);
    return value && *value;
}
}  // namespace

bool WindowAvailable()
{
    return EnvSet("DISPLAY") || EnvSet("WAYLAND_DISPLAY") || EnvSet("QT_QPA_PLATFORM");
}

int RunWindowApp(int argc, char** argv, ServerApp& app)
{
    QApplication qapp(argc, argv);
    InitUiResources();
    // Message boxes come and go while the window is hidden; only the tray menu quits.
    qapp.setQuitOnLastWindowClosed(false);
    qapp.setWindowIcon(UiLook::LogoIcon());
    qapp.setFont(UiLook::DefaultFont());

    QuitSignalWatcher signalWatcher;
    ServerErrorRelay& relay = ServerErrorRelay::Instance();
    AppDlgServices services(app, relay);
    int code = 0;
    {
        CMainDlg window(app.GetSettings(), services);
        QObject::connect(&window, &CMainDlg::Quit, &qapp, [](int exitCode) { QCoreApplication::exit(exitCode); });
        QObject::connect(&signalWatcher, &QuitSignalWatcher::Signalled, &window,
                         [&window](int) { window.RequestQuit(0); });
        relay.Attach(&window);
        window.OnInitDialog();
        code = QApplication::exec();
        relay.Detach();
    }
    return code;
}
