/*
 * Turns the command line into an Options value and builds the help text. ParseOptions walks the
 * arguments once from left to right, writes what it reads straight into the caller's Options and
 * stops at the first bad argument with a message in error, which RunProgram prints before
 * returning 2. It only records what was asked for; RunProgram decides afterwards which request
 * wins. UsageText is independent of the parsing, so an option added to one has to be added to the
 * other by hand.
 */
#include "app/Options.h"

#include <cstdlib>
#include <cstring>

#include "shell/files/Paths.h"
#include "shell/settings/ServerCfg.h"

namespace {
// Accepts a whole decimal number from 1 to 65535 and writes port only on success, so a refused
// text leaves the caller's default in place. An empty text or one without digits leaves end at
// text; "7706x" leaves end at the x; 0 and 70000 fail the range test. A number too large for long
// needs no test of its own: strtol then returns LONG_MAX, which is over 65535 too. The range test
// also makes the narrowing cast below lossless.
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
                       "  --home DIR          program folder (settings, log, voice/, sound_files.json); it\n"
                       "                      must exist; default: see FILES\n";
    // Both programs accept the option because ParseOptions does not know which program it serves;
    // RunProgram sets headless itself when there is no window.
    text += withWindow ? "  --headless          run without the window and tray\n"
                       : "  --headless          accepted; this program never has a window\n";
    // The default ports in this text are copies of the initial values in Options (7706, 7707 and
    // 6005). Nothing ties the two together, so a changed default must be changed in both places.
    text += "  --trace             write the debug channel to standard error\n"
            "  --version           print the version and exit\n"
            "  --help              print this text and exit\n"
            "  --check             test the program folder's configuration and exit; also while\n"
            "                      the terminal runs (no lock, no port, nothing written)\n"
            "  --pull              with --check: also pull the configuration from the backend\n"
            "  --list-devices      list the loudspeakers (the saved one marked) and exit\n"
            "  --status-listen ADDRESS:PORT\n"
            "                      serve /metrics, /status.json and the status page there\n"
            "                      (read-only; over [status] listen; e.g. 127.0.0.1:7708)\n"
            "  --tcp-port N        TCP message port (tests only; default 7706)\n"
            "  --http-port N       HTTP push port (tests only; default 7707)\n"
            "  --backend-port N    backend configuration port (tests only; default 6005)\n"
            "  --lock-dir DIR      folder of the single-instance lock (tests only; default\n"
            "                      /run/vudazuruzorav, or /run/lock where it does not exist)\n"
            "An option's value may not start with '-'.\n"
            "\n"
            "FILES\n"
            "  The program folder is the --home folder; without --home, the folder of the\n"
            "  executable, except when the executable is installed in /usr/bin, /usr/sbin, /bin,\n"
            "  /sbin or /usr/local/bin: then ";
    // The text before this stops in the middle of a sentence, at "then ". Each variant has to
    // finish that sentence and end with "In it:" and a line break, because the list of files
    // follows directly.
    text += withWindow ? "$XDG_DATA_HOME/vudazuruzorav/ (by default\n"
                         "  ~/.local/share/vudazuruzorav/). In it:\n"
                       : "/var/lib/vudazuruzorav/. In it:\n";
    text += "  Vudazuruzorav.ini   settings: [param] bgip (backend address), scname (loudspeaker);\n"
            "                      [dbg] localconfig, saveconfig, socketnomm; [status] listen\n"
            "  message.key         the installation's message key (key= and iv=; mode 600)\n"
            "  sound_files.json    the catalogue of sound codes\n"
            "  voice/              the clips\n"
            "  qmVoiceSrv.log      the log, scrambled (read it with vudazur-logcat); rotated to\n"
            "                      qmVoiceSrv.1.log ... qmVoiceSrv.7.log\n"
            "  qmvoicesrv.json.txt with [dbg] localconfig: a backend reply read instead of a pull\n"
            "  vpullconfig.txt     with [dbg] saveconfig: the latest pulled configuration\n"
            "  /run/vudazuruzorav/{05FB1683-A55A-41BE-BCCE-F78941B52998}.lock\n"
            "                      the single-instance lock (in /run/lock where the package's\n"
            "                      folder /run/vudazuruzorav does not exist)\n"
            "  /run/vudazuruzorav/{05FB1683-A55A-41BE-BCCE-F78941B52998}.sock\n"
            "                      the running copy's control socket, beside the lock\n"
            "\n"
            "ENVIRONMENT\n"
            "  VUDAZUR_TRACE=1     as --trace\n"
            "  SDL_AUDIODRIVER     the audio driver: pulseaudio, pipewire, alsa, ...; disk writes what\n"
            "                      is played to a file, dummy plays nothing\n"
            "  SDL_DISKAUDIOFILE   with SDL_AUDIODRIVER=disk: the file that receives the samples\n"
            "                      (raw signed 16-bit; default sdlaudio.raw in the program folder)\n"
            "  XDG_CONFIG_HOME     where the sound library keeps its per-user files; when HOME is the\n"
            "                      program folder and it is not set: XDG_RUNTIME_DIR, or else a\n"
            "                      private temporary folder removed at the end\n"
            "  LANG, LC_ALL, LC_CTYPE  the charset of file names, settings and device names\n";
    if (withWindow)
        text += "  DISPLAY, WAYLAND_DISPLAY, QT_QPA_PLATFORM  where the window appears; without them\n"
                "                      (or without an X server answering on DISPLAY) the program runs\n"
                "                      without the window\n"
                "  XDG_DATA_HOME, HOME the installed program's folder (see FILES)\n";
    text += "\n"
            "SIGNALS\n"
            "  SIGHUP              re-read Vudazuruzorav.ini, message.key and sound_files.json and\n"
            "                      pull the configuration again; a file that cannot be used keeps\n"
            "                      what it gave; queued announcements are kept";
    // The SIGHUP paragraph was left without its line end, so that the window program can add its
    // exception on the same line; the other variant supplies just the line break.
    text += withWindow ? " (without the window\n"
                         "                      only: with the window it ends the program)\n"
                       : "\n";
    text += "  SIGINT, SIGTERM     stop in order\n"
            "\n"
            "EXIT STATUS\n"
            "  0  stopped by SIGINT or SIGTERM; --help, --version; another copy already runs;\n"
            "     --check found nothing wrong; --list-devices: the saved loudspeaker is present\n"
            "     (or none is saved)\n"
            "  1  ";
    text += withWindow ? "quit from the tray menu; the single-instance lock can be neither taken nor\n"
                         "     checked; --check found something wrong; --list-devices: the saved\n"
                         "     loudspeaker is not present\n"
                       : "the single-instance lock can be neither taken nor checked; --check found\n"
                         "     something wrong; --list-devices: the saved loudspeaker is not present\n";
    // This matches RunProgram, which returns 2 whenever ParseOptions gives false, before the lock
    // or the log is touched.
    text += "  2  a bad command line: an unknown option, a missing or bad value, a --home folder\n"
            "     that does not exist\n";
    return text;
}

bool ParseOptions(int argc, char** argv, Options& opts, std::string& error)
{
    // Starts at 1 because argv[0] is the program's name. A repeated option overwrites the earlier
    // one, so the last value counts. When parsing fails, opts keeps whatever the earlier arguments
    // wrote.
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // A value that starts with '-' is refused: it is most often the next option, the
        // value forgotten.
        auto value = [&](const char*& out) -> bool {
            if (i + 1 >= argc) {
                error = "option " + a + " needs a value";
                return false;
            }
            // An empty value gets past this test, since its first character is the terminating
            // zero. The options deal with it themselves: ParsePort refuses it for the ports, and
            // --lock-dir has its own test.
            if (argv[i + 1][0] == '-') {
                error = "option " + a + " needs a value, not \"" + argv[i + 1] + "\" (a value may not start with '-')";
                return false;
            }
            // The lambda holds i by reference, so this step also moves the loop past the value.
            // With "--tcp-port 8000 --trace", i goes from 1 to 2 here, and the loop's own
            // increment then lands on --trace at 3. Without it, 8000 would be read as an unknown
            // option.
            out = argv[++i];
            return true;
        };
        const char* v = nullptr;
        if (a == "--home") {
            if (!value(v))
                return false;
            // The folder is not created: a mistyped folder would become an empty terminal.
            if (!IsFolder(v)) {
                error = "--home " + std::string(v) + ": no such folder";
                return false;
            }
            opts.home = v;
        } else if (a == "--lock-dir") {
            if (!value(v))
                return false;
            // An empty lockDir in Options means the machine-wide default, so an empty argument,
            // say from an unset shell variable, would silently select that lock instead of a
            // separate one.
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
            // Only noted here, and parsing goes on: "--help --bogus" still ends with the unknown
            // option error. Among several requests RunProgram's order decides, not the command
            // line's: help, version, check, then the list of devices.
            opts.help = true;
        } else if (a == "--version") {
            opts.version = true;
        } else if (a == "--check") {
            opts.check = true;
        } else if (a == "--pull") {
            opts.pull = true;
        } else if (a == "--list-devices") {
            opts.listDevices = true;
        } else if (a == "--status-listen") {
            if (!value(v))
                return false;
            // The parsed address and port are dropped at the end of this branch. The call is there
            // to refuse a bad address at start-up with its reason; the text itself is what goes
            // on, through opts.statusListen, to ServerApp::SetStatusListen.
            std::string address, why;
            uint16_t port = 0;
            if (!ParseListenAddress(v, address, port, why)) {
                error = "bad address for --status-listen: " + why;
                return false;
            }
            opts.statusListen = v;
        } else if (a == "--tcp-port" || a == "--http-port" || a == "--backend-port") {
            if (!value(v))
                return false;
            // A reference to the chosen field, so one check and one message serve all three
            // options and ParsePort writes directly into opts.
            uint16_t& port = a == "--tcp-port" ? opts.tcpPort : a == "--http-port" ? opts.httpPort : opts.backendPort;
            if (!ParsePort(v, port)) {
                error = "bad port for " + a + ": " + v;
                return false;
            }
        } else {
            // Names are compared whole and there are no positional arguments, so a stray word, a
            // shortened name or the form "--tcp-port=8000" ends up here as well.
            error = "unknown option: " + a;
            return false;
        }
    }
    return true;
}
