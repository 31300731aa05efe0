#pragma once
// The window mode of the program: the operator window and the tray icon (Qt 6 Widgets).

class ControlSocket;
class ServerApp;

// True when a display can be opened (DISPLAY or WAYLAND_DISPLAY set, or QT_QPA_PLATFORM given).
bool WindowAvailable();

// The control socket's requests for the window's status line: the reply is the line's whole
// text (UTF-8, its facts joined by " · ") as the window holds it, or for the second what the
// line shows, its rows separated by tabs; the busy reply when the window thread did not
// answer within kStatusLineWaitMs (less than the socket's own time-out).
constexpr const char* kStatusLineRequest = "status-line";
constexpr const char* kStatusLineShownRequest = "status-line-shown";
constexpr const char* kStatusLineBusyReply = "busy";
constexpr int kStatusLineWaitMs = 1500;

// Runs the window and tray until the tray menu's quit (returns 1, the program's exit code then)
// or SIGINT/SIGTERM (orderly quit, returns 0). The caller has already done start-up steps 1-7
// (single instance, log, ServerApp, settings, chdir) and runs app.Shutdown() and the log
// shutdown after this returns. While the window exists, a "show" request on `control` (when
// given) shows and raises it, and the "status-line" requests read its status line. Qt's own
// texts (message box buttons) are Chinese when Qt's translation is installed.
int RunWindowApp(int argc, char** argv, ServerApp& app, ControlSocket* control = nullptr);
