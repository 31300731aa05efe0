#pragma once
// Keeps the sound library's per-user files out of the program folder. The system unit's user
// has the program folder as its home (/var/lib/vudazuruzorav), and PulseAudio's client library,
// which SDL starts, makes $XDG_CONFIG_HOME/pulse/ (by default $HOME/.config/pulse/) there and
// keeps a cookie in it: the terminal and --check, which promises to write nothing, would
// leave a folder of their own among the site's files. When the home is the program folder
// and XDG_CONFIG_HOME is not set, it is set before the sound library starts: to
// $XDG_RUNTIME_DIR when that is a folder, or else to a private temporary folder (mode 0700,
// under $TMPDIR or /tmp) that goes, with everything in it, when this object goes.
//
// Threads: made on the main thread before any other thread starts (it changes the
// environment). Lifetime: until the program's end, past the sound library's release.

#include <string>

class PrivateConfigHome {
public:
    // `programFolder`: the program folder (with or without its trailing '/').
    explicit PrivateConfigHome(const std::string& programFolder);
    ~PrivateConfigHome();
    PrivateConfigHome(const PrivateConfigHome&) = delete;
    PrivateConfigHome& operator=(const PrivateConfigHome&) = delete;

private:
    std::string folder_;
    bool temporary_ = false;  // folder_ was made here and is removed at the end
};
