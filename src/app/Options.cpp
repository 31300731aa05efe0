#include "app/Options.h"

#include <cstdlib>
#include <cstring>

namespace {
bool ParsePort(const char* text, uint16_t& port)
{
    char* end = nullptr;
    long v = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || v < 1 || v > 65535)
        return false;
    port = static_cast<uint16_t>(v);
    return true;
}
}  // namespace

std::string UsageText(const std::string& program, bool withWindow)
{
    std::string text = "Usage: " + program + " [options]\n"
                       "  --home DIR          program folder (settings, log, voice/, sound_files.json);\n"
                       "                      default: the folder of the executable\n";
    text += withWindow ? "  --headless          run without the window and tray\n"
                       : "  --headless          accepted; this program never has a window\n";
    text += "  --trace             write the debug channel to standard error\n"
            "  --version           print the version and exit\n"
            "  --help              print this text and exit\n"
            "  --tcp-port N        TCP message port (tests only; default 7706)\n"
            "  --http-port N       HTTP push port (tests only; default 7707)\n"
            "  --backend-port N    backend configuration port (tests only; default 6005)\n"
            "  --lock-dir DIR      folder of the single-instance lock (tests only;\n"
            "                      default /run/lock)\n";
    return text;
}

bool ParseOptions(int argc, char** argv, Options& opts, std::string& error)
{
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&](const char*& out) -> bool {
            if (i + 1 >= argc) {
                error = "option " + a + " needs a value";
                return false;
            }
            out = argv[++i];
            return true;
        };
        const char* v = nullptr;
        if (a == "--home") {
            if (!value(v))
                return false;
            opts.home = v;
        } else if (a == "--lock-dir") {
            if (!value(v))
                return false;
            if (*v == '\0') {
                error = "option --lock-dir needs a folder";
                return false;
            }
            opts.lockDir = v;
        } else if (a == "--headless") {
            opts.headless = true;
        } else if (a == "--trace") {
            opts.trace = true;
        } else if (a == "--help" || a == "-h") {
            opts.help = true;
        } else if (a == "--version") {
            opts.version = true;
        } else if (a == "--tcp-port" || a == "--http-port" || a == "--backend-port") {
            if (!value(v))
                return false;
            uint16_t& port = a == "--tcp-port" ? opts.tcpPort : a == "--http-port" ? opts.httpPort : opts.backendPort;
            if (!ParsePort(v, port)) {
                error = "bad port for " + a + ": " + v;
                return false;
            }
        } else {
            error = "unknown option: " + a;
            return false;
        }
    }
    return true;
}
