#pragma once
// The sound file catalogue: sound codes to full paths under <program folder>voice/.
// Loaded from "sound_files.json" at start (InitSoundFiles) and again on a reload, then only
// read, from any thread.
//
// Threads and lifetime: the catalogue's content is one immutable map behind a shared
// pointer; readers take it with std::atomic_load and need no lock, InitSoundFiles builds a
// whole new map and puts it in place with std::atomic_store. A reader that took the old map
// keeps it alive until it is done; a call of GetSoundFiles resolves all its codes against
// one map. InitSoundFiles runs on one thread at a time (start-up, then the main loop's
// reload).

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <json/value.h>

#include "shell/text/TextConv.h"

// Which load of the catalogue: the one at start, or a reload of the running terminal.
enum class CatalogueLoad { Start, Reload };

class SoundFileMgr {
public:
    explicit SoundFileMgr(std::string programFolder);
    // True when loaded; at the start also when the catalogue file is absent or a folder
    // (the catalogue is then empty). False when it cannot be read, does not parse, or its
    // "sound_files" member is not an array, and on a reload also when it is absent or not a
    // file: the catalogue in use then stays as it was (one error line says so), and `reason`
    // (when given) says why. The file's text is read as DecodeCatalogueText reads it, its
    // entries as ReadCatalogueEntry reads them.
    bool InitSoundFiles(std::string* reason = nullptr, CatalogueLoad load = CatalogueLoad::Start);

    // The catalogue file's bytes as JSON text: a UTF-8 byte-order mark at its start skipped,
    // a file in GBK throughout (a Windows installation's) converted to UTF-8 as a whole. How
    // the file was read (DecodeWindowsFile).
    static TextOrigin DecodeCatalogueText(std::string& text);
    // One entry's code and file as the catalogue reads them, and how each text was read.
    struct CatalogueEntry {
        std::string id;
        std::string path;  // relative to voice/, separators as written
        TextOrigin idOrigin = TextOrigin::AsIs;
        TextOrigin pathOrigin = TextOrigin::AsIs;
        // Valid UTF-8, yet read as GBK: only that reading names a file in voice/.
        bool gbkByVoiceFolder = false;
    };
    // An entry of a file read as `file` (DecodeCatalogueText). In a file read as GBK every
    // entry is GBK; otherwise each text is read as WindowsText reads it, and an entry whose id
    // and path are both valid UTF-8 is read as GBK when its path names no file in voice/ and
    // the GBK reading of its path does (a name such as "缺失.wav" written in GBK, whose bytes
    // are valid UTF-8 too).
    CatalogueEntry ReadCatalogueEntry(const Json::Value& entry, TextOrigin file) const;
    // The number of codes in the catalogue in use.
    size_t Size() const;
    // The catalogue's path for the code (case-insensitive), else voice/<code>.wav, where a
    // '\' in the code separates subfolders as '/' does. The path is looked up without
    // regard to letter case where it does not exist as written. A code outside the catalogue
    // that would leave voice/ (an absolute path, a ".." folder) or cannot be a name (an
    // empty component, a NUL byte) gets an empty path (logged).
    std::string GetSoundFile(const std::string& code) const;
    // The paths of the codes whose files can be opened for reading, in the codes' order.
    // `missing`, when given, gets what the others named: the file that is not there, or for
    // a code that names no file in the voice folder, MissingCode(code).
    std::vector<std::string> GetSoundFiles(const std::vector<std::string>& codes,
                                           std::vector<std::string>* missing = nullptr) const;
    // How a code that names no file is listed among the missing.
    static std::string MissingCode(const std::string& code);

private:
    // Orders codes with ASCII case folding: codes that differ only in case are one entry.
    struct CodeLess {
        bool operator()(const std::string& a, const std::string& b) const;
    };
    using Files = std::map<std::string, std::string, CodeLess>;

    std::shared_ptr<const Files> Current() const;
    std::string PathFor(const Files& files, const std::string& code) const;
    // Whether a catalogue path (relative to voice/) names a regular file, as PathFor finds it.
    bool NamesVoiceFile(const std::string& path) const;

    const std::string folder_;
    // Read with std::atomic_load, replaced whole with std::atomic_store; never null.
    std::shared_ptr<const Files> files_;
};
