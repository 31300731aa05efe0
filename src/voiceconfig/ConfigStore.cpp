/*
 * Reads, checks, parses and writes the stored configuration copy. Read judges the file as a whole
 * and gives out its content only when every check has passed; Parse then runs the section texts
 * through the same parsers a pull uses, with a collector as their target, so that nothing comes
 * into use yet. Text builds the JSON that Read expects, and Write replaces the file with it.
 */
#include "voiceconfig/ConfigStore.h"

#include <json/value.h>

#include "shell/files/FileUtil.h"
#include "shell/text/JsonUtil.h"
#include "voiceconfig/CreateConfigParser.h"
#include "voiceconfig/PullQueue.h"
#include "voiceconfig/PullTarget.h"

namespace {

// Keeps what the parsers hand over instead of putting it in use.
class Collector : public PullTarget {
public:
    // Holds a reference, so the records must outlive the collector.
    explicit Collector(StoredRecords& records) : records_(records) {}
    void SetGlobalSetting(std::shared_ptr<_tagGlobalSetting> setting) override
    {
        records_.global = std::move(setting);
        records_.hasGlobal = true;
    }
    void SetDailyTasks(std::shared_ptr<_tagInTurnedTasks> inTurned, std::shared_ptr<_tagTimedTasks> timed) override
    {
        records_.inTurned = std::move(inTurned);
        records_.timed = std::move(timed);
        records_.hasDaily = true;
    }

private:
    StoredRecords& records_;
};

bool KnownSection(const std::string& key)
{
    for (const std::string& known : VoiceConfigKeys)
        if (key == known)
            return true;
    return false;
}

}  // namespace

ConfigStore::ReadResult ConfigStore::Read(const std::string& path, const std::string& bgip, StoredConfig& copy,
                                          std::string& reason)
{
    // Cleared first, so a Missing or Refused result leaves an empty copy, not an earlier one.
    copy = StoredConfig();
    std::string text;
    bool missing = false;
    if (!ReadOwnPrivateFile(path, kMaxBytes, text, reason, &missing))
        return missing ? ReadResult::Missing : ReadResult::Refused;
    Json::Value root;
    if (text.empty() || !ParseJson(text, root) || !root.isObject()) {
        reason = "not a JSON object (truncated or damaged)";
        return ReadResult::Refused;
    }
    if (GetJsonString(root, "format", "") != kFormat) {
        reason = std::string("no format marker \"") + kFormat + "\"";
        return ReadResult::Refused;
    }
    const Json::Value& pulledAt = root["pulledAt"];
    const Json::Value& sections = root["sections"];
    // Indexing a missing member yields null, which fails these type tests, so absent and mistyped
    // members are refused alike.
    if (!root["backend"].isString() || !pulledAt.isIntegral() || pulledAt.asInt64() <= 0 || !sections.isObject()) {
        reason = "incomplete (backend, pulledAt and sections are needed)";
        return ReadResult::Refused;
    }
    // All sections are checked before any is copied: one unknown key refuses the whole file.
    for (const std::string& key : sections.getMemberNames()) {
        if (!KnownSection(key) || !sections[key].isString()) {
            reason = "section \"" + key + "\" is not a known section with its text";
            return ReadResult::Refused;
        }
    }
    const std::string backend = root["backend"].asString();
    if (backend != bgip) {
        reason = "from " + backend + ", not " + (bgip.empty() ? std::string("(no backend address set)") : bgip);
        return ReadResult::Refused;
    }
    copy.backend = backend;
    copy.pulledAt = std::chrono::system_clock::from_time_t(static_cast<time_t>(pulledAt.asInt64()));
    for (const std::string& key : sections.getMemberNames())
        copy.sections[key] = sections[key].asString();
    return ReadResult::Usable;
}

bool ConfigStore::Parse(const StoredConfig& copy, StoredRecords& records, std::string& reason)
{
    records = StoredRecords();
    Collector collector(records);
    // Stops at the first section that fails; records may by then hold earlier sections, so the
    // caller must drop them on false.
    for (const auto& [key, text] : copy.sections) {
        const std::shared_ptr<IConfigParser> parser = CreateConfigParser(key, collector);
        if (!parser || !parser->Parse(text)) {
            reason = "section \"" + key + "\" does not parse";
            return false;
        }
    }
    return true;
}

std::string ConfigStore::Text(const StoredConfig& copy)
{
    Json::Value root(Json::objectValue);
    root["format"] = kFormat;
    root["backend"] = copy.backend;
    // Stored in whole seconds: a fraction of the pull's end time is lost, and Read gives back the
    // second.
    root["pulledAt"] = static_cast<Json::Int64>(std::chrono::system_clock::to_time_t(copy.pulledAt));
    Json::Value sections(Json::objectValue);
    for (const auto& [key, text] : copy.sections)
        sections[key] = text;
    root["sections"] = sections;
    return WriteCompactJson(root);
}

bool ConfigStore::Write(const std::string& path, const StoredConfig& copy, std::string& error)
{
    // Mode 0600 keeps the file private to its owner, as Read demands.
    return ReplaceFileDurably(path, Text(copy), 0600, error);
}
