#include "inbound/SocketMsgHandler.h"

#include <chrono>
#include <cstdint>
#include <exception>

#include "backend/AesCipher.h"
#include "backend/MessageKeyHolder.h"
#include "playback/SoundFileMgr.h"
#include "playback/VoicePlayer.h"
#include "shell/log/DebugTrace.h"
#include "shell/text/JsonUtil.h"
#include "shell/log/Log.h"
#include "shell/settings/ServerCfg.h"
#include "shell/text/TextConv.h"
#include "voiceconfig/VoiceConfig.h"

namespace {

constexpr uint16_t kKeyLength = 16;

// The member `key` of `root`, moved out of it; null when `root` is no object or has no such
// member.
Json::Value TakeMember(Json::Value& root, const char* key)
{
    if (!root.isObject())
        return Json::Value();
    // find() is const only; the member is root's own, and root is ours to change.
    auto* m = const_cast<Json::Value*>(root.find(key, key + std::char_traits<char>::length(key)));
    return m ? Json::Value(std::move(*m)) : Json::Value();
}

// Peers whose messages this terminal cannot decipher: one warning a minute at most, however
// many such messages arrive, shared by every handler of the process.
constexpr std::chrono::seconds kUndecipheredPeriod(60);
ReportGate g_undeciphered;

// A message deciphered with our key is no JSON: most often the sender holds another key.
// The rate-limited warning says so, with how many were held back since the last one.
void WarnUndeciphered(const std::string& keyFile)
{
    uint64_t held = 0;
    if (!PassReportGate(g_undeciphered, std::chrono::steady_clock::now(), kUndecipheredPeriod, held))
        return;
    LOG_ERROR_NOTE("SocketMsgHandler::Parse", keyFile,
                   "give the sender the terminal's key and iv (or put the sender's pair into " + keyFile +
                       "; " + kKeyReloadHint + ")",
                   "[SocketMsgHandler::Parse] warning: a message could not be deciphered: the sender's key may "
                   "differ from message.key ({} more since the last warning)",
                   held);
}

// Messages that cannot be read are logged, each with an excerpt of its bytes, at the rate of
// LogFloodedKindNow per kind: a flood of garbage or of wrong-key messages must not rotate the
// announcements out of the log.
RateGate g_notJson;
RateGate g_notInfoJson;
RateGate g_exception;

bool LogFailureNow(RateGate& gate, const char* kind)
{
    return LogFloodedKindNow(gate, "SocketMsgHandler::Parse", kind);
}

}  // namespace

const char* InboundCounters::Name(Rejection why)
{
    switch (why) {
    case Rejection::NotJson:
        return "not_json";
    case Rejection::NoInfo:
        return "no_info";
    case Rejection::Undeciphered:
        return "undeciphered";
    case Rejection::Unreadable:
        return "unreadable";
    case Rejection::Incomplete:
        return "incomplete";
    case Rejection::QueueFull:
        return "queue_full";
    case Rejection::Count:
        break;
    }
    return "other";
}

bool SocketMsgHandler::Parse(const std::string& data)
{
    const bool taken = Read(data);
    if (!taken && deps_.counters)
        deps_.counters->Reject(rejection_);
    return taken;
}

bool SocketMsgHandler::Read(const std::string& data)
{
    try {
        std::string info;
        if (deps_.settings.socketnomm()) {
            // Test switch: the bytes are the inner message itself, in the local code page.
            info = data;
        } else {
            // The envelope as peers send it is read without building a value; any other form
            // of it by jsoncpp.
            std::string sealed;
            if (!ReadLonePlainString(data, "info", sealed)) {
                Json::Value root;
                if (!ParseJson(data, root)) {
                    if (LogFailureNow(g_notJson, "parse json fail"))
                        LOG_ERROR("SocketMsgHandler::Parse", "[SocketMsgHandler::Parse] parse json fail:{}",
                                  LogExcerpt(data));
                    return Reject(Rejection::NotJson);
                }
                const Json::Value* infoValue = root.isObject() ? root.find("info", "info" + 4) : nullptr;
                if (infoValue == nullptr || !infoValue->isString()) {
                    DebugTrace("[tid=%lu] [SocketMsgHandler::Parse] no info key", CurrentThreadId());
                    return Reject(Rejection::NoInfo);
                }
                sealed = infoValue->asString();
            }
            const MessageKey& key = deps_.key.Current();
            info = Utf8ToOem(AesDecrypt(kKeyLength, key.key, key.iv, sealed, kAesModeCfb, false));
        }

        // What arrived is logged before it is read; a text that is no message (noise deciphered
        // with another key, garbage) is logged as a failure, with its excerpt and rate.
        Json::Value inner;
        const bool readable = ParseJson(info, inner);
        const bool logged = readable || LogFailureNow(g_notInfoJson, "parse infojson fail");
        if (logged)
            LOG_INFO("SocketMsgHandler::Parse", "[SocketMsgHandler::Parse] receive info:{}", LogExcerpt(info));
        if (!readable) {
            if (logged)
                LOG_ERROR("SocketMsgHandler::Parse", "[SocketMsgHandler::Parse] parse infojson fail:{}",
                          LogExcerpt(info));
            if (!deps_.settings.socketnomm())
                WarnUndeciphered(deps_.key.File());
            return Reject(Rejection::Undeciphered);
        }
        action_ = GetJsonInt(inner, "action", 0);
        if (IsTraceEnabled())  // the thread id costs a system call
            DebugTrace("[tid=%lu] action:%d", CurrentThreadId(), action_);
        body_ = TakeMember(inner, "body");
        return HandleAction();
    } catch (const std::exception& e) {
        // jsoncpp and the standard library may throw (deep values, memory); a message that
        // makes them throw is a message not understood.
        if (LogFailureNow(g_exception, "exception"))
            LOG_ERROR("SocketMsgHandler::Parse", "[SocketMsgHandler::Parse] exception:{}", e.what());
        return Reject(Rejection::Unreadable);
    }
}

bool SocketMsgHandler::HandleAction()
{
    switch (action_) {
    case 0:
        return false;
    case 3101:
        return ParseConfigChangedMsg();
    case 4001:
        return ParseToBarMsg();
    case 4002:
    case 4004:
        return ParseSeatMsg();
    case 4003:
        return ParseVoiceCodeMsg();
    case 4005:
        return ParseSeatCallMsg();
    default:
        return true;
    }
}

std::string SocketMsgHandler::BodyString(const char* key) const { return GetJsonString(body_, key, std::string()); }

bool SocketMsgHandler::ParseConfigChangedMsg()
{
    const std::string key = BodyString("key");
    if (key.empty()) {
        DebugTrace("[tid=%lu] [SocketMsgHandler::ParseConfigChangedMsg] no keys!", CurrentThreadId());
        return false;
    }
    deps_.config.RequestPull(std::string(), {key});
    return true;
}

bool SocketMsgHandler::ParseToBarMsg()
{
    const std::string role = BodyString("role");
    if (role.empty())
        return true;
    return QueueCodes({"tobar" + role});
}

bool SocketMsgHandler::ParseVoiceCodeMsg()
{
    const std::string code = BodyString("voice_code");
    return code.empty() || QueueCodes({code});
}

bool SocketMsgHandler::ParseSeatMsg()
{
    const std::string role = BodyString("role");
    const std::string seat = BodyString("seat");
    if (role.empty() || seat.empty())
        return false;
    const bool call = action_ == 4002;
    std::vector<std::string> codes;
    codes.push_back((call ? "pleaseto" : "attention") + role);
    for (auto& c : ExpandSeat(seat, deps_.config.IsSeatOn()))
        codes.push_back(std::move(c));
    codes.push_back(call ? "MachineNum" : "xiaji");
    return QueueCodes(std::move(codes));
}

bool SocketMsgHandler::ParseSeatCallMsg()
{
    const std::string role = BodyString("role");
    const std::string seat = BodyString("seat");
    if (role.empty() || seat.empty())
        return false;
    std::vector<std::string> codes;
    codes.push_back("attention" + role);
    for (auto& c : ExpandSeat(seat, deps_.config.IsSeatOn()))
        codes.push_back(std::move(c));
    codes.push_back("seatcall" + role);
    const int32_t times = deps_.config.GetCallTimes();
    bool taken = true;
    for (int32_t i = 0; i < times && taken; ++i)
        taken = QueueCodes(codes);
    return taken;
}

bool SocketMsgHandler::QueueCodes(std::vector<std::string> codes)
{
    TaskLabel label;
    label.source = source_;
    label.origin.reserve(origin_.size() + 12);
    label.origin.append(origin_).append(origin_.empty() ? "" : " ").append("action ").append(std::to_string(action_));
    std::vector<std::string> paths;
    if (codes.size() == 1) {
        // One code: its path as the catalogue answers it (a clip that is not there shows when
        // it is opened).
        std::string path = deps_.catalogue.GetSoundFile(codes[0]);
        if (!path.empty())
            paths.push_back(std::move(path));
        else
            label.missingFiles.push_back(SoundFileMgr::MissingCode(codes[0]));
    } else {
        // A call: the codes whose clips can be read; the others are left out of it.
        paths = deps_.catalogue.GetSoundFiles(codes, &label.missingFiles);
    }
    label.missing = codes.size() - paths.size();
    label.codes = std::move(codes);
    label.receivedNs = receivedNs_;
    return deps_.player.AddTask(paths, std::move(label)) || Reject(Rejection::QueueFull);
}

std::vector<std::string> SocketMsgHandler::ExpandSeat(const std::string& seat, bool seatOn)
{
    // The seat is text in the system's code page (UTF-8, or GBK on a Chinese system), as the
    // message was converted to: character by character, a Chinese character is one code of
    // its own, whatever the number of its bytes.
    const std::wstring characters = AnsiToWide(seat);
    // Without the seat switch, the last three characters; a shorter seat speaks all of them.
    const size_t from = !seatOn && characters.size() > 3 ? characters.size() - 3 : 0;
    std::vector<std::string> codes;
    for (size_t i = from; i < characters.size(); ++i)
        codes.push_back(WideToOem(std::wstring(1, characters[i])));
    return codes;
}
