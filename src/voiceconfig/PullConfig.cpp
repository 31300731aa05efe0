/*
 * Gets the reply text from the local file or from the backend, then has the response object parse
 * it into the target. The outcome has two parts: a nonzero code means the client failed, while a
 * message beside code 0 means the reply could not be used. PullQueue's worker pulls again only on
 * a nonzero code, so the two must not be mixed.
 */
#include "voiceconfig/PullConfig.h"

#include <json/value.h>

#include "backend/ChargeHttpRequest.h"
#include "shell/files/FileUtil.h"
#include "shell/log/Log.h"
#include "voiceconfig/ChargeHttpConfigResponse.h"
#include "voiceconfig/PullPolicy.h"

ECodeEx PullConfig(ZaZaza::IHttpClient& client, const std::string& path, const EnvelopeOptions& opts,
                   PullTarget& target)
{
    ECodeEx result;
    std::string reply;
    if (opts.localconfig) {
        ReadWholeFile(opts.folder + "qmvoicesrv.json.txt", reply);
    } else {
        if (!opts.key.valid) {
            // Nothing can be deciphered without the key; asking again will not help.
            LOG_ERROR("PullConfig", "[PullConfig] no valid message key (message.key): configuration not pulled");
            result.message = "no message key!";
            return result;
        }
        ChargeHttpRequest request(opts.key);
        request.action = 3001;
        Json::Value keys(Json::arrayValue);
        keys.append("voice_global");
        keys.append("voice_call");
        keys.append("voice_daily");
        request.fields["key_list"] = keys;
        const std::string text = request.Generate();

        const ErrorCode rc = client.Post(text, reply, path, nullptr, PullPolicy::Retry(), PullPolicy::Timeouts());
        result.code = rc.code;
        result.message = rc.message;
        // Returning before the parse leaves the target's records as they were after a failed
        // exchange.
        if (result.code != 0)
            return result;
    }
    ChargeHttpConfigResponse response(opts, target);
    // Only the message changes: after a completed exchange the code stays 0, so the worker counts
    // the pull as not taken and moves on.
    if (!response.Parse(reply))
        result.message = "ChargeHttpConfigResponse fail!";
    return result;
}
