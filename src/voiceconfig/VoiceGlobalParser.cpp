#include "voiceconfig/VoiceGlobalParser.h"

#include <memory>

#include <json/value.h>

#include "shell/text/JsonUtil.h"
#include "shell/log/Log.h"
#include "voiceconfig/GlobalSetting.h"
#include "voiceconfig/PullTarget.h"

bool VoiceGlobalParser::Parse(const std::string& text)
{
    Json::Value root;
    if (!ParseJson(text, root))
        return false;

    // A valid root that is not an object reads as all defaults.
    int32_t seatOn = GetJsonInt(root, "seatOn", 0);
    int32_t nightOn = GetJsonInt(root, "nightOn", 0);
    std::string beginTime = GetJsonString(root, "beginTime", "");
    std::string endTime = GetJsonString(root, "endTime", "");
    int32_t volume = GetJsonInt(root, "volume", 50);
    int32_t callTimes = GetJsonInt(root, "callTimes", 1);
    LOG_INFO("VoiceGlobalParser::Parse", "globalsetting:seatOn={} nightOn={} vol={} btm={} etm={} callTimes={}",
             seatOn, nightOn, volume, beginTime, endTime, callTimes);
    // Every seat call queues its announcement this many times: a larger count from the
    // backend would fill the player's queue, and memory, from a single message.
    if (callTimes > _tagGlobalSetting::kMaxCallTimes) {
        LOG_INFO("VoiceGlobalParser::Parse", "globalsetting:callTimes={} limited to {}", callTimes,
                 _tagGlobalSetting::kMaxCallTimes);
        callTimes = _tagGlobalSetting::kMaxCallTimes;
    }

    auto setting = std::make_shared<_tagGlobalSetting>();
    for (int n = 1; n <= 6; ++n) {
        std::string address = GetJsonString(root, "ip" + std::to_string(n), "");
        if (address.empty())
            continue;
        std::string name = GetJsonString(root, "name" + std::to_string(n), "");
        if (name.empty())
            continue;
        setting->ipNames[address] = name;  // a later pair for the same address wins
    }
    setting->seatOn = seatOn != 0;
    setting->nightOn = nightOn != 0;
    setting->beginTime = beginTime;
    setting->endTime = endTime;
    setting->volume = volume;
    setting->callTimes = callTimes;

    target_.SetGlobalSetting(setting);
    return true;
}
