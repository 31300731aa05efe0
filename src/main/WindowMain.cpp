// VuDazurUzorav: the voice terminal with its operator window and tray icon; with --headless,
// or without a display, the same terminal without them.

#include "app/Program.h"
#ifdef VZ_WITH_UI
#include "ui/FontCheck.h"
#include "ui/WindowApp.h"
#endif

namespace {
#ifdef VZ_WITH_UI
bool Available() { return WindowAvailable(); }
int Run(int argc, char** argv, ServerApp& app, ControlSocket* control) { return RunWindowApp(argc, argv, app, control); }
const WindowMode kWindow{Available, Run, "no display available", CheckChineseFont};
#else
bool Never() { return false; }
int NoWindow(int, char**, ServerApp&, ControlSocket*) { return 0; }
const WindowMode kWindow{Never, NoWindow, "built without the window"};
#endif
}  // namespace

int main(int argc, char** argv) { return RunProgram(argc, argv, "VuDazurUzorav", &kWindow); }
