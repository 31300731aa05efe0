#pragma once
// The stored copy of the backend's configuration, "lastconfig.json" in the program folder: the
// text of each section as it last parsed, when the pull that brought it ended, and the backend
// address it came from. Written after every pull that is taken from the backend; read once at
// the start, before the first pull, so that a restart while the backend is away keeps the quiet
// period, the seat rule and the timetable. A copy is used only when it is the terminal user's
// own private file and names the backend address now set; anything else is refused whole.
//
// The file (one JSON object, members in name order):
//   {"backend":"10.0.0.5","format":"vudazuruzorav-lastconfig/1","pulledAt":1766052000,
//    "sections":{"voice_call":"{}","voice_daily":"[...]","voice_global":"{...}"}}
// Section texts are byte strings as the parsers take them (raw bytes >= 0x80).
//
// Threads: Write runs on the pull worker; Read on the main thread at the start and in --check.
// Both are free functions of the file; they share no state.

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <string>

struct _tagGlobalSetting;
struct _tagInTurnedTasks;
struct _tagTimedTasks;

struct StoredConfig {
    std::string backend;                              // the address the pull went to
    std::chrono::system_clock::time_point pulledAt;   // when that pull ended
    std::map<std::string, std::string> sections;      // section key -> text that parsed
};

// The records a stored copy's sections parse into, before any is put in use.
struct StoredRecords {
    std::shared_ptr<_tagGlobalSetting> global;
    std::shared_ptr<_tagInTurnedTasks> inTurned;
    std::shared_ptr<_tagTimedTasks> timed;
    bool hasGlobal = false;  // "voice_global" was in the copy
    bool hasDaily = false;   // "voice_daily" was in the copy
};

class ConfigStore {
public:
    static constexpr char kFileName[] = "lastconfig.json";
    static constexpr char kFormat[] = "vudazuruzorav-lastconfig/1";
    // Far above three sections of any site (the backend's reply is bounded alike).
    static constexpr size_t kMaxBytes = 4 * 1024 * 1024;

    enum class ReadResult { Usable, Missing, Refused };

    // The copy at `path` for the backend address `bgip`: Usable with `copy` filled; Missing when
    // there is no file; Refused with the reason in words (for the operator's line) when the file
    // is not the user's own private regular file, does not parse whole, lacks the format marker,
    // holds a section that is not a known key with a string text, or names another backend
    // ("from ADDRESS, not BGIP"). Whether each section's text parses is the caller's to check.
    static ReadResult Read(const std::string& path, const std::string& bgip, StoredConfig& copy, std::string& reason);

    // Parses every section of `copy` with its parser into `records`: false, with the section
    // named in `reason`, when one does not parse (then none may be used).
    static bool Parse(const StoredConfig& copy, StoredRecords& records, std::string& reason);

    // Writes `copy` in place of the file at `path` (ReplaceFileDurably, mode 0600). False with
    // the reason in `error`.
    static bool Write(const std::string& path, const StoredConfig& copy, std::string& error);

    // The file's text for `copy`.
    static std::string Text(const StoredConfig& copy);
};
