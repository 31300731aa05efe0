/*
 * Turns a configuration reply into calls on the pull's target: the base class parses the envelope,
 * then each member of the payload goes to the parser made for its key. A section that fails is
 * logged and does not stop the others.
 */
#include "voiceconfig/ChargeHttpConfigResponse.h"

#include <vector>

#include "shell/log/DebugTrace.h"
#include "shell/text/JsonUtil.h"
#include "shell/log/Log.h"
#include "voiceconfig/CreateConfigParser.h"
#include "voiceconfig/PullTarget.h"

ChargeHttpConfigResponse::ChargeHttpConfigResponse(EnvelopeOptions opts, PullTarget& target)
    : ChargeHttpResponse("cltConfig", std::move(opts)), target_(target)
{
}

bool ChargeHttpConfigResponse::Parse(const std::string& reply)
{
    if (!ChargeHttpResponse::Parse(reply))
        return false;
    // getMemberNames answers the names in ascending byte order.
    std::vector<std::string> names;
    // getMemberNames may only be called on an object or null; an array payload therefore leaves
    // the list empty.
    if (info_.isObject())
        names = info_.getMemberNames();
    LOG_INFO("ChargeHttpConfigResponse::Parse", "[ChargeHttpConfigResponse::Parse] config keys:size={}",
             names.size());
    for (const std::string& name : names) {
        DebugTrace("parse key:%s", name.c_str());
        LOG_INFO("ChargeHttpConfigResponse::Parse", "[ChargeHttpConfigResponse::Parse] key:{}", name);
        std::shared_ptr<IConfigParser> parser = CreateConfigParser(name, target_);
        if (!parser) {
            LOG_ERROR("ChargeHttpConfigResponse::Parse", "[ChargeHttpConfigResponse::Parse] no parser:key={}", name);
            continue;
        }
        const std::string text = GetJsonString(info_, name, "");
        // An empty text is logged but still goes to the parser, which decides whether it counts.
        if (text.empty())
            LOG_ERROR("ChargeHttpConfigResponse::Parse", "[ChargeHttpConfigResponse::Parse] config empty:{}", name);
        // The raw text is recorded only once it has parsed, so the target never gets a rejected
        // text from here.
        if (parser->Parse(text))
            target_.SetSectionText(name, text);
        else
            LOG_ERROR("ChargeHttpConfigResponse::Parse", "[ChargeHttpConfigResponse::Parse] parse config fail:{} {}",
                      name, text);
    }
    return true;
}
