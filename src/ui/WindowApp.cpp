#include "ui/WindowApp.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QApplication>
#include <QTranslator>

#include "shell/instance/ControlSocket.h"
#include "app/ServerApp.h"
#include "ui/AppDlgServices.h"
#include "ui/CMainDlg.h"
#include "ui/QuitSignalWatcher.h"
#include "ui/ServerErrorRelay.h"
#include "ui/UiLook.h"
#include "ui/UiText.h"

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

// A local X display (":N" or "unix:N") answers when its socket accepts a connection.
// Without this check a stale DISPLAY would make Qt abort instead of running headless.
bool LocalXDisplayAnswers(const std::string& display)
{
    std::string rest = display;
    if (rest.compare(0, 5, "unix:") == 0)
        rest = rest.substr(4);
    if (rest.empty() || rest[0] != ':')
        return true;  // a remote display: let Qt try it
    const std::string number = rest.substr(1, rest.find('.') == std::string::npos ? std::string::npos : rest.find('.') - 1);
    const std::string path = "/tmp/.X11-unix/X" + number;
    for (bool abstractName : {true, false}) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return false;
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const size_t offset = abstractName ? 1 : 0;
        std::memcpy(addr.sun_path + offset, path.c_str(), std::min(path.size(), sizeof(addr.sun_path) - 1 - offset));
        const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size());
        const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0;
        ::close(fd);
        if (ok)
            return true;
    }
    return false;
}
}  // namespace

bool WindowAvailable()
{
    if (EnvSet("QT_QPA_PLATFORM") || EnvSet("WAYLAND_DISPLAY"))
        return true;
    return EnvSet("DISPLAY") && LocalXDisplayAnswers(std::getenv("DISPLAY"));
}

int RunWindowApp(int argc, char** argv, ServerApp& app, ControlSocket* control)
{
    QApplication qapp(argc, argv);
    InitUiResources();
    // Message boxes come and go while the window is hidden; only the tray menu quits.
    qapp.setQuitOnLastWindowClosed(false);
    qapp.setWindowIcon(UiLook::LogoIcon());
    qapp.setFont(UiLook::DefaultFont());
    QTranslator qtTexts;
    InstallQtTranslation(qtTexts);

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
        if (control) {
            // Runs on the socket's thread: the window is shown on its own thread.
            control->Handle(ControlSocket::kShowRequest, [&window](const std::string&) {
                QMetaObject::invokeMethod(&window, [&window]() { window.ShowOnRequest(); }, Qt::QueuedConnection);
                return std::string(ControlSocket::kOkReply);
            });
            // The line is read on the window thread; a window thread too busy to answer in
            // time (a modal box does not stop it) gets the busy reply.
            const auto readLine = [&window](bool shown) {
                return [&window, shown](const std::string&) {
                    auto answer = std::make_shared<std::promise<std::string>>();
                    std::future<std::string> text = answer->get_future();
                    QMetaObject::invokeMethod(
                        &window,
                        [&window, answer, shown]() {
                            QString line = shown ? window.StatusLineShownText() : window.StatusLineText();
                            line.replace(QLatin1Char('\n'), QLatin1Char('\t'));
                            answer->set_value(line.toStdString());
                        },
                        Qt::QueuedConnection);
                    if (text.wait_for(std::chrono::milliseconds(kStatusLineWaitMs)) != std::future_status::ready)
                        return std::string(kStatusLineBusyReply);
                    try {
                        return text.get();
                    } catch (const std::future_error&) {
                        // The window closed with the read still queued: it never ran.
                        return std::string(kStatusLineBusyReply);
                    }
                };
            };
            control->Handle(kStatusLineRequest, readLine(false));
            control->Handle(kStatusLineShownRequest, readLine(true));
        }
        code = QApplication::exec();
        if (control) {
            control->Handle(ControlSocket::kShowRequest,
                            [](const std::string&) { return std::string(ControlSocket::kNoWindowReply); });
            control->Handle(kStatusLineRequest, ControlSocket::Handler());
            control->Handle(kStatusLineShownRequest, ControlSocket::Handler());
        }
        relay.Detach();
    }
    return code;
}
