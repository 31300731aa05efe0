#pragma once
// One run of the configuration test (--check): what the checks share. The settings, the
// message key and the catalogue are read with the terminal's own readers, the findings
// collected, and every sound file examined once (ClipProbe).
//
// Threads: the test's one thread. Lifetime: one per run, on RunCheck's stack.

#include <cstddef>
#include <string>
#include <vector>

#include "app/CheckFindings.h"
#include "app/ClipProbe.h"
#include "backend/MessageKey.h"
#include "playback/SoundFileMgr.h"
#include "shell/settings/ServerCfg.h"

struct Options;

class CheckRun {
public:
    static constexpr const char* kSettingsName = "Vudazuruzorav.ini";
    static constexpr const char* kKeyName = "message.key";
    static constexpr const char* kCatalogueName = "sound_files.json";
    static constexpr const char* kLocalConfigName = "qmvoicesrv.json.txt";
    static constexpr const char* kLogName = "qmVoiceSrv.log";

    // A code of the catalogue: as first written, and the entry whose file the terminal uses.
    struct Code {
        std::string code;
        size_t entry = 0;  // from 1
    };

    // `windowProgram`: the test runs for the window program (which also saves settings).
    CheckRun(const Options& opts, const std::string& folder, bool windowProgram);

    // <program folder><name>.
    std::string Path(const char* name) const { return folder_ + name; }
    const std::string& Folder() const { return folder_; }
    const Options& Opts() const { return opts_; }
    bool WindowProgram() const { return windowProgram_; }
    // voice/ is missing or a file (reported once): no clip is looked for in it.
    void SetVoiceFolderMissing() { voiceMissing_ = true; }

    CheckFindings& Findings() { return findings_; }
    ServerCfg& Settings() { return settings_; }
    MessageKey& Key() { return key_; }
    SoundFileMgr& Catalogue() { return catalogue_; }
    ClipProbe& Clips() { return clips_; }

    // The catalogue's codes, in the file's order (filled by the catalogue check).
    const std::vector<Code>& Codes() const { return codes_; }
    // Adds a code; false when the catalogue lists it already (letter case ignored), with the
    // earlier one's position in `earlier`.
    bool AddCode(const std::string& code, size_t entry, size_t& earlier);
    // The entry of a listed code becomes `entry` (a later duplicate wins).
    void SetCodeEntry(size_t index, size_t entry) { codes_[index].entry = entry; }

    // The code's clip, as the terminal resolves it, must exist and decode; otherwise one
    // finding names the file (once per file), the code and `neededBy` (what speaks it).
    void RequireClip(const std::string& code, const std::string& neededBy);

private:
    const Options& opts_;
    std::string folder_;
    const bool windowProgram_;
    bool voiceMissing_ = false;
    CheckFindings findings_;
    ServerCfg settings_;
    MessageKey key_;
    SoundFileMgr catalogue_;
    ClipProbe clips_;
    std::vector<Code> codes_;
    std::vector<std::string> folded_;  // codes_ in lower case, same order
};
