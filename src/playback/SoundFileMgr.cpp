#include "playback/SoundFileMgr.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sys/stat.h>

#include <json/value.h>

#include "shell/files/FileUtil.h"
#include "shell/text/JsonUtil.h"
#include "shell/log/Log.h"
#include "shell/files/Paths.h"
#include "shell/text/TextConv.h"

namespace {

const char kCatalogueName[] = "sound_files.json";
const char kVoiceFolder[] = "voice/";

// A code without a catalogue entry names voice/<code>.wav, where the code may name
// subfolders (separators already turned into '/'). It may not leave the folder (an absolute
// path, a ".." folder), hold an empty component, nor cut the name short with a NUL byte. The
// last component is the file's name before ".wav": ".." there is the name "...wav".
bool StaysInVoiceFolder(const std::string& code)
{
    if (code.find('\0') != std::string::npos)
        return false;
    if (code.find('/') == std::string::npos)
        return true;
    size_t pos = 0;
    for (;;) {
        const size_t slash = code.find('/', pos);
        const std::string component = code.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
        if (component.empty())
            return false;
        if (slash == std::string::npos)
            return true;
        if (component == "..")
            return false;
        pos = slash + 1;
    }
}

}  // namespace

bool SoundFileMgr::CodeLess::operator()(const std::string& a, const std::string& b) const
{
    const size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i) {
        const auto ca = static_cast<unsigned char>(AsciiLower(a[i]));
        const auto cb = static_cast<unsigned char>(AsciiLower(b[i]));
        if (ca != cb)
            return ca < cb;
    }
    return a.size() < b.size();
}

SoundFileMgr::SoundFileMgr(std::string programFolder)
    : folder_(std::move(programFolder)), files_(std::make_shared<const Files>())
{
}

std::shared_ptr<const SoundFileMgr::Files> SoundFileMgr::Current() const { return std::atomic_load(&files_); }

size_t SoundFileMgr::Size() const { return Current()->size(); }

bool SoundFileMgr::InitSoundFiles(std::string* reason, CatalogueLoad load)
{
    // What failed, for the caller; the catalogue in use stays as it is then.
    auto fail = [reason](std::string why) {
        if (reason)
            *reason = std::move(why);
        return false;
    };
    // Every clip lives in voice/: without it every announcement is silent. The operator hears
    // of it; the file log has no line for it.
    const std::string voice = folder_ + kVoiceFolder;
    if (!IsFolder(voice))
        ReportToOperator(spdlog::level::warn, "[SoundFileMgr::InitSoundFiles] no voice folder: " + voice, voice,
                         std::string(PathExists(voice) ? "it is a file, not a folder: replace it with a folder and "
                                                       : "") +
                             "put the sound clips into " + voice + "; announcements stay silent without them");

    const std::string path = folder_ + kCatalogueName;
    const bool reloading = load == CatalogueLoad::Reload;
    // What plays while the file cannot be used.
    const std::string meanwhile =
        reloading ? "the catalogue in use (" + std::to_string(Size()) + " codes) goes on playing; reload once it is "
                                                                        "right"
                  : "until then every code plays " + voice + "<code>.wav";
    struct stat st {};
    const bool present = ::stat(path.c_str(), &st) == 0;
    if (!present || S_ISDIR(st.st_mode) || (reloading && !S_ISREG(st.st_mode))) {
        if (!reloading) {
            LOG_INFO("SoundFileMgr::InitSoundFiles", "[SoundFileMgr::InitSoundFiles] no read sound_files");
            std::atomic_store(&files_, std::make_shared<const Files>());
            return true;
        }
        // A deploy that deletes the folder's files before it copies the new ones: a reload in
        // between must not silence the terminal.
        const std::string why = present ? "not a regular file" : std::strerror(errno);
        LOG_ERROR_NOTE("SoundFileMgr::InitSoundFiles", path,
                       "put the catalogue back (a file, " + std::string(kCatalogueName) + "); " + meanwhile,
                       "[SoundFileMgr::InitSoundFiles] catalogue not reloaded: {}: {}", path, why);
        return fail(path + ": " + why);
    }
    std::string text;
    errno = 0;
    if (!ReadWholeFile(path, text)) {
        const int error = errno;
        LOG_ERROR_NOTE("SoundFileMgr::InitSoundFiles", path,
                       std::string("cannot read it (") + std::strerror(error ? error : EIO) +
                           "): make it a file the terminal's user can read; " + meanwhile,
                       "[SoundFileMgr::InitSoundFiles] read fail:{}", error);
        return fail(std::string("cannot read ") + path + ": " + std::strerror(error ? error : EIO));
    }
    const TextOrigin reading = DecodeCatalogueText(text);
    Json::Value root;
    if (!ParseJson(text, root)) {
        LOG_ERROR_NOTE("SoundFileMgr::InitSoundFiles", path,
                       "it is not JSON: correct it (--check tells where it breaks); " + meanwhile,
                       "[SoundFileMgr::InitSoundFiles] parse fail");
        return fail(path + " is not JSON");
    }
    // A catalogue in the wrong form: the file log has no line for it; the operator hears of it.
    const std::string form = "it must hold an object whose \"sound_files\" is an array of {\"id\":...,\"path\":...} "
                             "entries; " + meanwhile;
    if (!root.isObject()) {
        ReportToOperator(spdlog::level::err, "[SoundFileMgr::InitSoundFiles] not a catalogue: no JSON object", path,
                         form);
        return fail(path + " holds no JSON object");
    }
    const Json::Value* list = root.find("sound_files", "sound_files" + sizeof("sound_files") - 1);
    if (list == nullptr || !list->isArray()) {
        ReportToOperator(spdlog::level::err, "[SoundFileMgr::InitSoundFiles] not a catalogue: no \"sound_files\" array",
                         path, form);
        return fail(path + " has no \"sound_files\" array");
    }
    auto files = std::make_shared<Files>();
    size_t gbk = 0;
    for (Json::ArrayIndex i = 0; i < list->size(); ++i) {
        const Json::Value& entry = (*list)[i];
        const CatalogueEntry e = ReadCatalogueEntry(entry, reading);
        if (e.id.empty() || e.path.empty())
            continue;
        if (e.idOrigin == TextOrigin::Neither || e.pathOrigin == TextOrigin::Neither)
            LOG_ERROR("SoundFileMgr::InitSoundFiles",
                      "[SoundFileMgr::InitSoundFiles] entry {}: its {} is neither UTF-8 nor GBK text", i + 1,
                      e.idOrigin == TextOrigin::Neither ? "id" : "path");
        if (e.gbkByVoiceFolder)
            LOG_INFO("SoundFileMgr::InitSoundFiles",
                     "[SoundFileMgr::InitSoundFiles] entry {} read as GBK, the reading whose path names a file in "
                     "the voice folder: {}",
                     i + 1, e.path);
        else if (e.idOrigin == TextOrigin::Gbk || e.pathOrigin == TextOrigin::Gbk)
            ++gbk;
        (*files)[e.id] = folder_ + kVoiceFolder + ToSlashes(e.path);
    }
    const size_t size = files->size();
    std::atomic_store(&files_, std::shared_ptr<const Files>(std::move(files)));
    if (reading == TextOrigin::Gbk)
        LOG_INFO("SoundFileMgr::InitSoundFiles",
                 "[SoundFileMgr::InitSoundFiles] sound_files read as GBK (a catalogue written on Windows)");
    else if (gbk > 0)
        LOG_INFO("SoundFileMgr::InitSoundFiles",
                 "[SoundFileMgr::InitSoundFiles] {} entries read as GBK (a catalogue written on Windows)", gbk);
    LOG_INFO("SoundFileMgr::InitSoundFiles", "[SoundFileMgr::InitSoundFiles] sound files:size={}", size);
    return true;
}

TextOrigin SoundFileMgr::DecodeCatalogueText(std::string& text)
{
    // Windows Notepad starts the file with a UTF-8 byte-order mark.
    StripUtf8Bom(text);
    return DecodeWindowsFile(text);
}

SoundFileMgr::CatalogueEntry SoundFileMgr::ReadCatalogueEntry(const Json::Value& entry, TextOrigin file) const
{
    CatalogueEntry e;
    if (file == TextOrigin::Gbk) {
        // Converted with the whole file.
        e.id = GetJsonString(entry, "id", "");
        e.path = GetJsonString(entry, "path", "");
        e.idOrigin = e.pathOrigin = TextOrigin::Gbk;
        return e;
    }
    e.id = WindowsText(GetJsonString(entry, "id", ""), &e.idOrigin);
    e.path = WindowsText(GetJsonString(entry, "path", ""), &e.pathOrigin);
    if (e.idOrigin != TextOrigin::AsIs || e.pathOrigin != TextOrigin::AsIs || !SystemCharsetIsUtf8() ||
        e.id.empty() || e.path.empty())
        return e;
    // GBK bytes that are valid UTF-8 as well: the file on the disk decides.
    std::string gbkId, gbkPath;
    if (GbkReading(e.path, gbkPath) && gbkPath != e.path && GbkReading(e.id, gbkId) && !NamesVoiceFile(e.path) &&
        NamesVoiceFile(gbkPath)) {
        e.id = std::move(gbkId);
        e.path = std::move(gbkPath);
        e.idOrigin = e.pathOrigin = TextOrigin::Gbk;
        e.gbkByVoiceFolder = true;
    }
    return e;
}

bool SoundFileMgr::NamesVoiceFile(const std::string& path) const
{
    struct stat st {};
    const std::string full = ResolveCaseInsensitive(folder_ + kVoiceFolder + ToSlashes(path));
    return ::stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string SoundFileMgr::GetSoundFile(const std::string& code) const { return PathFor(*Current(), code); }

std::string SoundFileMgr::PathFor(const Files& files, const std::string& code) const
{
    auto it = files.find(code);
    // A Windows peer or timetable writes a code's subfolders with '\'.
    const std::string relative = it == files.end() ? ToSlashes(code) : std::string();
    if (it == files.end() && !StaysInVoiceFolder(relative)) {
        // Codes come from other machines: one naming a file elsewhere gets no path at all.
        LOG_ERROR("SoundFileMgr::GetSoundFile", "[SoundFileMgr::GetSoundFile] code names no file in the voice folder:{}",
                  code);
        return std::string();
    }
    const std::string path = it != files.end() ? it->second : folder_ + kVoiceFolder + relative + ".wav";
    // A voice folder copied from Windows may spell names in another case.
    return ResolveCaseInsensitive(path);
}

std::string SoundFileMgr::MissingCode(const std::string& code)
{
    return "code \"" + code + "\" (names no file in " + std::string(kVoiceFolder) + ")";
}

std::vector<std::string> SoundFileMgr::GetSoundFiles(const std::vector<std::string>& codes,
                                                     std::vector<std::string>* missing) const
{
    // One catalogue for the whole list, even when a reload swaps it meanwhile.
    const std::shared_ptr<const Files> files = Current();
    std::vector<std::string> paths;
    for (const auto& code : codes) {
        std::string path = PathFor(*files, code);
        bool regular = false;
        // fopen on Linux also opens folders: only regular files count.
        if (FILE* f = path.empty() ? nullptr : std::fopen(path.c_str(), "rb")) {
            struct stat st {};
            regular = ::fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode);
            std::fclose(f);
        }
        if (regular)
            paths.push_back(std::move(path));
        else if (missing != nullptr)
            missing->push_back(path.empty() ? MissingCode(code) : std::move(path));
    }
    return paths;
}
