// The configuration test: a table of small checks run in order over one CheckRun. Each check
// reads one part of the program folder with the terminal's own reader and adds a finding
// for every fault it sees.
//
// The loudspeakers are listed with the audio system the terminal would use; after that the
// process switches to SDL's dummy output to decode the clips (ClipProbe), so the order of
// the table matters: the loudspeaker check comes before the first clip.

#include "app/Check.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <json/reader.h>
#include <json/value.h>

#include "app/CheckPull.h"
#include "app/CheckRun.h"
#include "app/Options.h"
#include "app/Program.h"
#include "playback/SoundCardNames.h"
#include "playback/VoicePlayer.h"
#include "shell/files/FileUtil.h"
#include "shell/files/Paths.h"
#include "shell/log/DebugTrace.h"
#include "shell/settings/IniFile.h"
#include "shell/text/JsonUtil.h"
#include "shell/text/LocalTime.h"
#include "shell/text/TextConv.h"
#include "voiceconfig/ConfigStore.h"

namespace {

// Advice shared by the settings and catalogue findings for a file that exists but cannot be read;
// a root shell would open a file the terminal's own user cannot, hence the second half.
const char kRunAsUser[] = "make it readable by the user the terminal runs as, and run --check as that user";
const char kCatalogueForm[] =
    "write an object whose \"sound_files\" member is an array of entries {\"id\": <code>, \"path\": <file under "
    "voice/>}";

// Wraps the text for a message only: quotes inside it are not escaped, so the result is not to be
// used as JSON or shell text.
std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

// How a file from a Windows installation was read (DecodeWindowsFile); a file that is neither
// UTF-8 nor GBK throughout is read by `part` (entry, value), `gbk` of them as GBK.
std::string TextReading(TextOrigin file, const char* part, size_t gbk)
{
    // The case decides the wording alone. AsIs leaves the switch, because its text depends on the
    // system's character set and not on the file.
    switch (file) {
    case TextOrigin::Gbk:
        return "read as GBK, written on Windows";
    case TextOrigin::Neither:
        // With part "entry" and gbk 2 this gives "neither UTF-8 nor GBK throughout: read entry by
        // entry, 2 of them as GBK". With gbk 0 the count is left out, which is why CheckSettings
        // can pass 0.
        return "neither UTF-8 nor GBK throughout: read " + std::string(part) + " by " + part +
               (gbk > 0 ? ", " + std::to_string(gbk) + " of them as GBK" : std::string());
    case TextOrigin::AsIs:
        break;
    }
    return SystemCharsetIsUtf8() ? "read as UTF-8" : "read in the system's code page " + SystemCharset();
}

// The system's reason why `path` cannot be opened for reading; empty when it can.
std::string OpenProblem(const std::string& path)
{
    // Opens the file for real instead of asking access(), which judges by the real user and not
    // the effective one. Opening a FIFO for reading would block until a writer comes, so
    // CheckSettings and CheckKey make sure the path is a regular file before they call this.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::strerror(errno);
    ::close(fd);
    return std::string();
}

// Where and why jsoncpp's reader (the one ParseJson uses) stops in `text`.
std::string JsonProblem(const std::string& text)
{
    // jsoncpp throws when the nesting goes beyond its limit; the exception's text then takes the
    // place of a line and column, so the caller still has something to show.
    try {
        Json::Reader reader;
        Json::Value v;
        if (reader.parse(text.data(), text.data() + text.size(), v, false))
            return std::string();
        const auto errors = reader.getStructuredErrors();
        // An empty result means either that the text parses or that the reader gave no details.
        // CheckCatalogue then leaves out the bracket after "not JSON".
        if (errors.empty())
            return std::string();
        // Only the first error is reported, since later ones are often mere consequences of it.
        // Its offset counts bytes from the start of the text and is turned into a position below.
        const size_t at = static_cast<size_t>(errors.front().offset_start);
        size_t line = 1, column = 1;
        for (size_t i = 0; i < at && i < text.size(); ++i) {
            if (text[i] == '\n') {
                ++line;
                column = 1;
            } else {
                ++column;
            }
        }
        return "line " + std::to_string(line) + ", column " + std::to_string(column) + ": " +
               errors.front().message;
    } catch (const std::exception& e) {
        return e.what();
    }
}

// ------------------------------------------------------------------ the settings file

void CheckSettings(CheckRun& run)
{
    CheckFindings& out = run.Findings();
    const std::string ini = run.Path(CheckRun::kSettingsName);
    // Parsed before the file itself is looked at, so that run.Settings() is filled in whichever
    // way this check returns. The stored configuration check (bgip, keepConfig) and the
    // loudspeaker check (scname) rely on it, so they must stay after this one in the table.
    run.Settings().ParseCfg(ini);
    struct stat st {};
    if (::stat(ini.c_str(), &st) != 0) {
        out.Add(ini, std::string("missing: ") + std::strerror(errno) + "; the terminal has no backend address",
                "create it with a section [param] holding bgip=<the backend's IPv4 address> and, for a chosen "
                "loudspeaker, scname=<its name>");
        return;
    }
    // stat() follows links, so a link to a regular file passes. The test has to come before
    // OpenProblem, which could hang on a FIFO.
    if (!S_ISREG(st.st_mode)) {
        out.Add(ini, "not a regular file", "replace it with the settings file");
        return;
    }
    const std::string problem = OpenProblem(ini);
    if (!problem.empty()) {
        out.Add(ini, "cannot be read: " + problem, kRunAsUser);
        return;
    }
    out.Note(std::string(CheckRun::kSettingsName) + " " + TextReading(IniFileReading(ini), "value", 0));
    const ServerCfg& cfg = run.Settings();
    // The status listener is read with or without a backend address.
    if (!cfg.statusListen().empty()) {
        std::string address, error;
        uint16_t port = 0;
        if (ParseListenAddress(cfg.statusListen(), address, port, error))
            out.Note("status listener on " + cfg.statusListen() + " (read-only: /metrics, /status.json, /)");
        else
            out.Add(ini, "[status] listen " + error, "write listen=ADDRESS:PORT (e.g. 127.0.0.1:7708), or remove it");
    }
    if (cfg.bgip().empty()) {
        out.Add(ini, "no backend address: [param] bgip is empty or missing, so no configuration is pulled",
                "set bgip=<the backend's IPv4 address> in section [param]");
        return;
    }
    // The kind only decides between a finding and a note. A host name is not looked up in this
    // function, so a name that does not resolve still gives just a note.
    switch (ClassifyBackendAddress(cfg.bgip())) {
    case BackendAddressKind::Invalid:
        out.Add(ini, "bgip " + Quoted(cfg.bgip()) + " is neither an IPv4 address nor a host name",
                "write the backend's IPv4 address (four numbers separated by dots) or its host name");
        break;
    case BackendAddressKind::HostName:
        run.Findings().Note("backend host name " + cfg.bgip() + " (looked up at each pull)");
        break;
    // An empty bgip has already returned above, so both kinds here simply report the address.
    case BackendAddressKind::None:
    case BackendAddressKind::Ipv4:
        run.Findings().Note("backend " + cfg.bgip());
        break;
    }
    if (cfg.localconfig()) {
        const std::string local = run.Path(CheckRun::kLocalConfigName);
        if (::stat(local.c_str(), &st) != 0)
            out.Add(local,
                    "missing while [dbg] localconfig is on: the configuration is read from this file, not pulled",
                    "put a backend reply there, or set localconfig=0 in " + std::string(CheckRun::kSettingsName));
        else
            run.Findings().Note("localconfig on: the configuration comes from " +
                                std::string(CheckRun::kLocalConfigName));
    }
}

// ------------------------------------------------------------------ the stored configuration

// The copy of the backend's configuration a start would put in use before the first pull: its
// age and whether it would be used, as the terminal decides it.
void CheckStoredConfig(CheckRun& run)
{
    CheckFindings& out = run.Findings();
    const ServerCfg& cfg = run.Settings();
    const std::string path = run.Path(ConfigStore::kFileName);
    struct stat st {};
    // lstat() does not follow links, so a link whose target is gone still counts as present. The
    // flag is used only to say whether there is something for the next start to delete.
    const bool present = ::lstat(path.c_str(), &st) == 0;
    // With keep=0 the copy is neither read nor judged; its contents cannot give a finding.
    if (!cfg.keepConfig()) {
        out.Note(std::string("stored configuration: not kept ([config] keep=0)") +
                 (present ? "; " + std::string(ConfigStore::kFileName) + " is deleted at the next start" : ""));
        return;
    }
    // There are two ways to be unusable: Read refuses the copy, or Read accepts it but Parse
    // cannot take its records. Each puts its cause in `reason` and leaves the switch for the one
    // finding at the end; the other outcomes return with a note.
    StoredConfig copy;
    std::string reason;
    switch (ConfigStore::Read(path, cfg.bgip(), copy, reason)) {
    case ConfigStore::ReadResult::Missing:
        out.Note("stored configuration: none yet (written after the first pull taken from the backend)");
        return;
    case ConfigStore::ReadResult::Refused:
        break;
    case ConfigStore::ReadResult::Usable: {
        // Parsed only to learn whether it can be; the records are thrown away here.
        StoredRecords records;
        if (!ConfigStore::Parse(copy, records, reason))
            break;
        const auto age = std::chrono::duration_cast<std::chrono::minutes>(std::chrono::system_clock::now() -
                                                                          copy.pulledAt);
        // A clock set back since the pull would give a negative age, which is shown as 0. An age
        // of 135 minutes prints as "2 h 15 min ago".
        const long long minutes = age.count() < 0 ? 0 : static_cast<long long>(age.count());
        out.Note("stored configuration pulled " + LocalTimeText(copy.pulledAt, "%Y-%m-%d %H:%M:%S") + " from " +
                 copy.backend + " (" + std::to_string(minutes / 60) + " h " + std::to_string(minutes % 60) +
                 " min ago): used at a start until the backend answers");
        return;
    }
    }
    out.Add(path, "not used at a start: " + reason,
            "the next pull taken from the backend writes a new one; or remove the file");
}

// ------------------------------------------------------------------ the folder and the log

// The running user must be able to write the folder (the log, its rotation, Apply's settings)
// and the log: without them the terminal runs without its log.
void CheckFolder(CheckRun& run)
{
    CheckFindings& out = run.Findings();
    const std::string& folder = run.Folder();
    const std::string chown = "give the folder to the user the terminal runs as (the system unit's: chown -R "
                              "vudazuruzorav:vudazuruzorav " + folder + "), and run --check as that user";
    // Creating or renaming a file in a folder needs both write and search permission on it, so the
    // two are asked for together. If this fails there is no point in looking at the log, and one
    // finding stands for both.
    if (::access(folder.c_str(), W_OK | X_OK) != 0) {
        out.Add(folder,
                std::string("the terminal's user cannot write here (") + std::strerror(errno) +
                    "): the log cannot be created" + (run.WindowProgram() ? " and Apply cannot save the settings" : ""),
                chown);
        return;
    }
    const std::string log = run.Path(CheckRun::kLogName);
    // A log that does not exist yet is no fault, as the folder was just found writable; hence the
    // F_OK test first. The W_OK test is evaluated last, so errno in the message is its reason.
    if (::access(log.c_str(), F_OK) == 0 && ::access(log.c_str(), W_OK) != 0)
        out.Add(log, std::string("the terminal's user cannot write the log (") + std::strerror(errno) + ")", chown);
}

// ------------------------------------------------------------------ the voice folder

void CheckVoiceFolder(CheckRun& run)
{
    // Has to run before the catalogue and call code checks: they require the clips one by one, and
    // the mark set below must be in place by then.
    const std::string voice = run.Path("voice/");
    if (IsFolder(voice))
        return;
    // One line for the folder, not one per clip.
    run.SetVoiceFolderMissing();
    if (PathExists(voice))
        run.Findings().Add(run.Path("voice"), "a file, not the folder of the clips: no announcement can play",
                           "replace it with the folder voice/ holding the sound clips");
    else
        run.Findings().Add(voice, "missing: no announcement can play",
                           "create it and put the sound clips there (the catalogue's paths are relative to it)");
}

// ------------------------------------------------------------------ the message key

void CheckKey(CheckRun& run)
{
    CheckFindings& out = run.Findings();
    const std::string path = run.Path(CheckRun::kKeyName);
    // The same description of the file serves the finding for a missing key and the one for a
    // malformed key, so the two cannot drift apart.
    const std::string form = "two lines, key=<32 hexadecimal digits> and iv=<32 hexadecimal digits>, the pair the "
                             "backend holds";
    struct stat st {};
    // Only an absent file is singled out here. Any other stat() failure goes on to LoadMessageKey,
    // whose own error text is used if it fails.
    if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
        out.Add(path, "missing: requests, replies and voice requests cannot be deciphered",
                "create it with " + form + ", then chmod 600 " + path);
        return;
    }
    std::string error;
    // Loads into the run's own key, not a local one, so the key is there for the checks that
    // follow.
    if (!LoadMessageKey(path, run.Key(), error)) {
        // Tells a permission problem from bad contents, because the advice differs: change the
        // owner, or rewrite the file. S_ISREG is tested first so that OpenProblem is never called
        // on a FIFO.
        const bool unreadable = S_ISREG(st.st_mode) && !OpenProblem(path).empty();
        out.Add(path, error,
                unreadable ? "give the file to the user the terminal runs as (chown), chmod 600 " + path +
                                 ", and run --check as that user"
                           : "write " + form + " (16 plain characters each also do)");
        return;
    }
    // The terminal's rule: only its user may read the key.
    if ((st.st_mode & (S_IRGRP | S_IROTH)) != 0) {
        // The mask leaves at most four octal digits, so with the terminating null five of the
        // eight bytes are used. A file of mode 0644 has both read bits for group and others set
        // and is reported as "mode 0644"; 0600 passes.
        char mode[8];
        std::snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(st.st_mode & 07777));
        out.Add(path, std::string("readable by group or others (mode ") + mode + ")", "chmod 600 " + path);
    }
    // Noted even after the finding about the mode, since the key was loaded and is usable for the
    // rest of the run.
    out.Note("message key");
}

// ------------------------------------------------------------------ the loudspeaker

void CheckLoudspeaker(CheckRun& run)
{
    std::vector<std::string> names;
    ErrorCode why;
    std::string driver;
    {
        // Listed as the window lists them; the audio system is released again at once.
        VoicePlayer player(run.Path(""));
        names = player.EnumerateSoundCards(&why);
        // Taken before Shutdown, while the player still holds the audio system it listed the names
        // with. It is copied into a string declared outside the block, so it outlives the player.
        driver = player.DeviceUsage().driver;
        player.Shutdown();
    }
    // The driver SDL chose (SDL_AUDIODRIVER, or the first that started).
    const std::string through = driver.empty() ? std::string() : "audio driver " + driver;
    const std::string& error = why.message;
    CheckFindings& out = run.Findings();
    const std::string ini = run.Path(CheckRun::kSettingsName);
    if (names.empty()) {
        // Puts together what is known. Driver "alsa" with an error gives "audio driver alsa: " and
        // the error; without a driver the error stands alone; with neither, the finding has no
        // bracket at all.
        std::string detail = through;
        if (!error.empty())
            detail += (detail.empty() ? "" : ": ") + error;
        out.Add(ini, "no loudspeaker is present" + (detail.empty() ? std::string() : " (" + detail + ")"),
                "run --check as the user the terminal runs as: the system unit's user reaches the sound cards "
                "through ALSA as a member of the group audio (id vudazuruzorav), a desktop session's user through "
                "its sound server (PipeWire, PulseAudio), which must be running");
        return;
    }
    out.Note(through);
    const std::string& saved = run.Settings().scname();
    // No saved name is a valid choice and not a fault, so it gives a note.
    if (saved.empty()) {
        out.Note("loudspeaker: the default device");
        return;
    }
    // Uses FindSavedCard and not a plain comparison; a negative result means that none of the
    // listed names matches the saved one.
    if (FindSavedCard(names, saved) >= 0) {
        out.Note("loudspeaker " + Quoted(saved));
        return;
    }
    // Lists what is present, so that the reader can copy a valid name into scname straight from
    // the finding.
    std::string present;
    for (const std::string& name : names)
        present += (present.empty() ? "" : ", ") + Quoted(name);
    out.Add(ini,
            "the saved loudspeaker " + Quoted(saved) + " ([param] scname) is not present (present: " + present +
                "); the default device plays instead",
            "connect it, or choose a present one in the window and apply (or write its name as scname)");
}

// ------------------------------------------------------------------ the clip decoder

void StartDecoder(CheckRun& run)
{
    // Stands between the loudspeaker check and the checks that require clips: earlier, the switch
    // to the dummy output would spoil the loudspeaker list; later, the first clips would come
    // before the decoder. A failure is a finding and does not end the run.
    std::string error;
    if (!run.Clips().Start(error))
        run.Findings().Add(run.Path("voice/"), "the clips cannot be decoded here: " + error,
                           "the clips were only looked for; run --check again where SDL's dummy audio driver works");
}

// ------------------------------------------------------------------ the catalogue

void CheckCatalogue(CheckRun& run)
{
    CheckFindings& out = run.Findings();
    const std::string path = run.Path(CheckRun::kCatalogueName);
    run.Catalogue().InitSoundFiles();  // as the terminal loads it
    struct stat st {};
    // A folder of that name is treated like a missing file. Neither is a fault: the catalogue is
    // optional, and Codes() then stays empty for the call code check.
    if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
        out.Note("no sound_files.json: codes name voice/<code>.wav");
        return;
    }
    std::string text;
    // Cleared first because ReadWholeFile may fail without setting errno. A stale value would then
    // name a wrong reason, and 0 would print as success; EIO is shown instead.
    errno = 0;
    if (!ReadWholeFile(path, text)) {
        out.Add(path, std::string("cannot be read: ") + std::strerror(errno ? errno : EIO), kRunAsUser);
        return;
    }
    // Must come before the parsing, and its result is kept: each entry is read according to it,
    // and the closing note tells it to the user.
    const TextOrigin reading = SoundFileMgr::DecodeCatalogueText(text);  // as the terminal reads it
    Json::Value root;
    if (!ParseJson(text, root)) {
        const std::string where = JsonProblem(text);
        out.Add(path, "not JSON" + (where.empty() ? std::string() : " (" + where + ")") + "; the catalogue is empty",
                kCatalogueForm);
        return;
    }
    const Json::Value* list = root.isObject() ? root.find("sound_files", "sound_files" + 11) : nullptr;
    if (list == nullptr || !list->isArray()) {
        out.Add(path, "no \"sound_files\" array; the catalogue is empty", kCatalogueForm);
        return;
    }
    size_t gbk = 0;
    std::string byVoiceFolder;  // the entries read as GBK because only that reading names a file
    for (Json::ArrayIndex i = 0; i < list->size(); ++i) {
        // Counted from 1 for the messages, so the first element of the array is "entry 1".
        const size_t entry = i + 1;
        const Json::Value& e = (*list)[i];
        // Read as the terminal reads it: GBK text from a Windows installation is converted.
        const SoundFileMgr::CatalogueEntry read = run.Catalogue().ReadCatalogueEntry(e, reading);
        const std::string& id = read.id;
        // The first fault found is the one named, so an entry lacking both texts is reported for
        // its id only. Such an entry is skipped: it adds no code and requires no clip.
        const char* why = !e.isObject()        ? "not an object"
                          : id.empty()         ? "no \"id\" text"
                          : read.path.empty()  ? "no \"path\" text"
                                               : nullptr;
        if (why != nullptr) {
            out.Add(path, "entry " + std::to_string(entry) + " is ignored: " + why,
                    "give every entry a text \"id\" (the code) and a text \"path\" (its file under voice/)");
            continue;
        }
        if (read.idOrigin == TextOrigin::Neither || read.pathOrigin == TextOrigin::Neither)
            out.Add(path,
                    "entry " + std::to_string(entry) + ": its " +
                        (read.idOrigin == TextOrigin::Neither ? "\"id\"" : "\"path\"") +
                        " is neither UTF-8 nor GBK text, so it names no file as written",
                    "save " + std::string(CheckRun::kCatalogueName) + " as UTF-8 (or as the GBK file Windows wrote)");
        // Entries settled by the voice folder are listed by number in a note of their own and left
        // out of the `gbk` count. An entry whose id and path are both GBK counts once.
        if (read.gbkByVoiceFolder)
            byVoiceFolder += (byVoiceFolder.empty() ? "" : ", ") + std::to_string(entry) + " " + Quoted(read.path);
        else if (read.idOrigin == TextOrigin::Gbk || read.pathOrigin == TextOrigin::Gbk)
            ++gbk;
        // AddCode refuses a code already held and gives its index in `earlier`. With "Ding" as
        // entry 3 and "ding" as entry 7, the finding says that entry 7 repeats entry 3, and the
        // code stays listed once, now with entry 7. SetCodeEntry comes after the message, which
        // still needs the earlier number.
        size_t earlier = 0;
        if (!run.AddCode(id, entry, earlier)) {
            const CheckRun::Code& first = run.Codes()[earlier];
            out.Add(path,
                    "code " + Quoted(id) + " (entry " + std::to_string(entry) + ") repeats " + Quoted(first.code) +
                        " (entry " + std::to_string(first.entry) + "), codes ignore letter case; entry " +
                        std::to_string(entry) + "'s file is used",
                    "remove one of the two entries");
            run.SetCodeEntry(earlier, entry);
        }
    }
    // Done after the loop, not inside it, so that a repeated code is required once and under the
    // entry that finally counts.
    for (const CheckRun::Code& c : run.Codes())
        run.RequireClip(c.code, "entry " + std::to_string(c.entry) + " of " + CheckRun::kCatalogueName);
    const std::string file = CheckRun::kCatalogueName;
    out.Note(std::to_string(run.Codes().size()) + " catalogue codes (" + file + " " + TextReading(reading, "entry", gbk) +
             ")");
    if (!byVoiceFolder.empty())
        out.Note(file + " entries read as GBK, the reading that names a file in voice/: " + byVoiceFolder);
}

// ------------------------------------------------------------------ the codes of a call

// The codes a call of one role needs (SocketMsgHandler): the prefix followed by the role.
struct RoleCode {
    const char* prefix;
    const char* neededBy;
};
// Serves in both directions: the prefixes pick the roles out of the catalogue codes, and are then
// joined with each role to name the clips it needs. A prefix added here takes part in both steps.
const RoleCode kRoleCodes[] = {
    {"pleaseto", "which opens a call (action 4002)"},
    {"attention", "which opens actions 4004 and 4005"},
    {"seatcall", "which ends a seat call (action 4005)"},
    {"tobar", "spoken for action 4001"},
};

// The digits and the two fixed codes are needed whatever the catalogue holds. The role codes
// follow from run.Codes(), so the catalogue check must have run before; with no catalogue codes
// there are no roles, and only the fixed clips are required.
void CheckCallCodes(CheckRun& run)
{
    for (char d = '0'; d <= '9'; ++d)
        run.RequireClip(std::string(1, d), "a digit spoken in seat numbers");
    run.RequireClip("MachineNum", "which ends a call (action 4002)");
    run.RequireClip("xiaji", "which ends action 4004");

    // The roles present: every catalogue code that is one of the prefixes and a role.
    std::vector<std::string> roles;
    for (const CheckRun::Code& c : run.Codes()) {
        for (const RoleCode& rc : kRoleCodes) {
            const size_t n = std::strlen(rc.prefix);
            // A code no longer than the prefix is skipped, since it leaves no role. "PleaseTo1"
            // matches "pleaseto" without regard to case, and the 8 characters of the prefix are
            // cut off, leaving role "1".
            if (c.code.size() <= n || strncasecmp(c.code.c_str(), rc.prefix, n) != 0)
                continue;
            const std::string role = c.code.substr(n);
            bool known = false;
            // Roles are compared without regard to case, as codes are. The spelling met first is
            // kept and appears in the messages.
            for (const std::string& r : roles)
                known = known || strcasecmp(r.c_str(), role.c_str()) == 0;
            if (!known)
                roles.push_back(role);
        }
    }
    std::string listed;
    for (const std::string& role : roles) {
        // A role found under a single prefix requires the clips of all four: "pleaseto1" alone in
        // the catalogue also asks for attention1, seatcall1 and tobar1. This is how a role with a
        // forgotten clip is found.
        for (const RoleCode& rc : kRoleCodes)
            run.RequireClip(rc.prefix + role, std::string(rc.neededBy) + " of role " + Quoted(role));
        listed += (listed.empty() ? "" : ", ") + Quoted(role);
    }
    run.Findings().Note(roles.empty() ? "no role codes" : "roles " + listed);
}

// ------------------------------------------------------------------ the table

struct Check {
    const char* name;
    // A check has no return value: it reports through run.Findings() and leaves results for later
    // checks in the CheckRun. None of them can stop the table.
    void (*run)(CheckRun&);
};

// In this order: the clips are decoded only after the loudspeakers were listed.
const Check kChecks[] = {
    {"folder", CheckFolder},
    {"settings", CheckSettings},
    {"stored configuration", CheckStoredConfig},
    {"message key", CheckKey},
    {"loudspeaker", CheckLoudspeaker},
    {"clip decoder", StartDecoder},
    {"voice folder", CheckVoiceFolder},
    {"catalogue", CheckCatalogue},
    {"call codes", CheckCallCodes},
    {"pull", CheckPull},
};

}  // namespace

// Runs the whole table and returns what Finish makes of the findings, or 1 when the folder is not
// known. A null `window` stands for a program without a window.
int RunCheck(const Options& opts, const char* program, const WindowMode* window)
{
    const std::string folder = GetModuleFolder();
    if (folder.empty()) {
        std::fprintf(stderr, "%s: the program folder is not known; give it with --home\n", program);
        return 1;
    }
    CheckRun run(opts, folder, window != nullptr);
    for (const Check& check : kChecks) {
        // Traced before the check starts, so if one hangs or crashes, the last name in the trace
        // is the one to look at.
        DebugTrace("[RunCheck] %s", check.name);
        check.run(run);
    }
    // The window program's own check is optional within WindowMode, so both pointers are tested.
    // It adds to the same findings and therefore has to run before Finish.
    if (window != nullptr && window->check != nullptr)
        window->check(run.Findings());
    // Read only now, when the checks that require clips are done; earlier the count would be too
    // low.
    run.Findings().Note(std::to_string(run.Clips().Decoded()) + " clips decoded");
    return run.Findings().Finish(folder);
}
