#include "inbound/SocketMsgHandler.h"

#include <exception>

#include "backend/AesCipher.h"
#include "backend/MessageKey.h"
#include "playback/SoundFileMgr.h"
#include "playback/VoicePlayer.h"
#include "shell/log/DebugTrace.h"
#include "shell/text/JsonUtil.h"
#include "shell/log/Log.h"
#include "app/ServerApp.h"
#include "shell/settings/ServerCfg.h"
#include "shell/text/TextConv.h"
#include "voiceconfig/VoiceConfig.h"

namespace {

constexpr uint16_t kKeyLength = 16;

// The member `key` of an object root, or null.
Json::Value MemberOrNull(const Json::Value& root, const char* key)
{
    if (!root.isObject())
        return Json::Value();
    const Json::Value* m = root.find(key, key + std::char_traits<char>::length(key));
    return m ? *m : Json::Value();
}

}  // namespace

bool SocketMsgHandler::Parse(const std::string& data)
{
    try {
        std::string info;
        if (ServerApp::GetInstance().GetSettings().socketnomm()) {
            // Test switch: the bytes are the inner message itself, in the local code page.
            info = data;
        } else {
            Json::Value root;
            if (!ParseJson(data, root)) {
                LOG_ERROR("SocketMsgHandler::Parse", "[SocketMsgHandler::Parse] parse json fail:{}", data);
                return false;
            }
            const Json::Value* infoValue = root.isObject() ? root.find("info", "info" + 4) : nullptr;
            if (infoValue == nullptr || !infoValue->isString()) {
                DebugTrace("[tid=%lu] [SocketMsgHandler::Parse] no info key", CurrentThreadId());
                return false;
            }
            const MessageKey& key = GetMessageKey();
            const std::string plain =
                AesDecrypt(kKeyLength, key.key, key.iv, infoValue->asString(), kAesModeCfb, false);
            info = Utf8ToOem(plain);
        }

        LOG_INFO("SocketMsgHandler::Parse", "[SocketMsgHandler::Parse] receive info:{}", info);

        Json::Value inner;
        if (!ParseJson(info, inner)) {
            LOG_ERROR("SocketMsgHandler::Parse", "[SocketMsgHandler::Parse] parse infojson fail:{}", info);
            return false;
        }
        action_ = GetJsonInt(inner, "action", 0);
        if (IsTraceEnabled())  // the thread id costs a system call
            DebugTrace("[tid=%lu] action:%d", CurrentThreadId(), action_);
        body_ = MemberOrNull(inner, "body");
        return HandleAction();
    } catch (const std::exception& e) {
        // jsoncpp and the standard library may throw (deep values, memory); a message that
        // makes them throw is a message not understood.
        LOG_ERROR("SocketMsgHandler::Parse", "[SocketMsgHandler::Parse] exception:{}", e.what());
        return false;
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
    VoiceConfig::GetInstance().RequestPull(std::string(), {key});
    return true;
}

bool SocketMsgHandler::ParseToBarMsg()
{
    const std::string role = BodyString("role");
    if (role.empty())
        return true;
    ServerApp& app = ServerApp::GetInstance();
    app.GetPlayer().AddTask(app.GetCatalogue().GetSoundFile("tobar" + role));
    return true;
}

bool SocketMsgHandler::ParseVoiceCodeMsg()
{
    const std::string code = BodyString("voice_code");
    if (!code.empty()) {
        ServerApp& app = ServerApp::GetInstance();
        app.GetPlayer().AddTask(app.GetCatalogue().GetSoundFile(code));
    }
    return true;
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
    for (auto& c : ExpandSeat(seat))
        codes.push_back(std::move(c));
    codes.push_back(call ? "MachineNum" : "xiaji");
    ServerApp& app = ServerApp::GetInstance();
    const std::vector<std::string> paths = app.GetCatalogue().GetSoundFiles(codes);
    if (!paths.empty())
        app.GetPlayer().AddTask(paths);
    return true;
}

bool SocketMsgHandler::ParseSeatCallMsg()
{
    const std::string role = BodyString("role");
    const std::string seat = BodyString("seat");
    if (role.empty() || seat.empty())
        return false;
    std::vector<std::string> codes;
    codes.push_back("attention" + role);
    for (auto& c : ExpandSeat(seat))
        codes.push_back(std::move(c));
    codes.push_back("seatcall" + role);
    const int32_t times = VoiceConfig::GetInstance().GetCallTimes();
    ServerApp& app = ServerApp::GetInstance();
    for (int32_t i = 0; i < times; ++i) {
        const std::vector<std::string> paths = app.GetCatalogue().GetSoundFiles(codes);
        if (!paths.empty())
            app.GetPlayer().AddTask(paths);
    }
    return true;
}

std::vector<std::string> SocketMsgHandler::ExpandSeat(const std::string& seat)
{
    std::vector<std::string> codes;
    if (VoiceConfig::GetInstance().IsSeatOn()) {
        // Character by character: a Chinese character is one code of its own.
        for (wchar_t c : AnsiToWide(seat))
            codes.push_back(WideToOem(std::wstring(1, c)));
        return codes;
    }
    // The last three bytes, each a code; a shorter seat speaks all its bytes.
    const size_t from = seat.size() > 3 ? seat.size() - 3 : 0;
    for (size_t i = from; i < seat.size(); ++i)
        codes.push_back(std::string(1, seat[i]));
    return codes;
}
