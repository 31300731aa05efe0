// The window tests run inside one QApplication, on Qt's offscreen platform unless the
// environment names another.
#include <cstdlib>
#include <string>
#include <sys/stat.h>

#include <QApplication>
#include <gtest/gtest.h>

namespace {

// The offscreen platform has no tray and cannot raise windows; its complaints about that
// are noise here. Everything else goes out as usual.
QtMessageHandler g_defaultHandler = nullptr;

void FilterOffscreenNoise(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (message.contains(QLatin1String("systemTrayWindowChanged")) ||
        message.startsWith(QLatin1String("This plugin does not support")))
        return;
    g_defaultHandler(type, context, message);
}

}  // namespace

int main(int argc, char** argv)
{
    g_defaultHandler = qInstallMessageHandler(FilterOffscreenNoise);
    ::testing::InitGoogleTest(&argc, argv);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // Qt wants a private runtime folder; give it one when the environment has none.
    std::string runtimeDir;
    if (qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR")) {
        char tmpl[] = "/tmp/vz-ui-test-XXXXXX";
        if (char* dir = ::mkdtemp(tmpl)) {
            ::chmod(dir, 0700);
            runtimeDir = dir;
            qputenv("XDG_RUNTIME_DIR", runtimeDir.c_str());
        }
    }
    int result = 0;
    {
        QApplication app(argc, argv);
        app.setQuitOnLastWindowClosed(false);
        Q_INIT_RESOURCE(vudazur);
        result = RUN_ALL_TESTS();
    }
    if (!runtimeDir.empty())
        std::system(("rm -rf '" + runtimeDir + "'").c_str());
    return result;
}
