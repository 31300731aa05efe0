// Where one inbound message's time goes: SocketMsgHandler::Parse of a valid enciphered
// request with an unknown action (nothing queued), with and without the file log, and the
// steps it is made of (JSON parse, decipher, charset conversion, one log record).

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <unistd.h>

#include <json/value.h>

#include "backend/AesCipher.h"
#include "backend/MessageKeyHolder.h"
#include "inbound/HandlerDeps.h"
#include "inbound/SocketMsgHandler.h"
#include "playback/SoundFileMgr.h"
#include "playback/VoicePlayer.h"
#include "shell/text/JsonUtil.h"
#include "shell/log/Log.h"
#include "shell/files/Paths.h"
#include "shell/settings/ServerCfg.h"
#include "shell/text/TextConv.h"
#include "voiceconfig/VoiceConfig.h"
#include "TestSupport.h"

namespace {

// A private program folder, the program's folder from now on.
std::string MakeHome()
{
    char tmpl[] = "/tmp/vzbench.XXXXXX";
    const std::string home = std::string(::mkdtemp(tmpl)) + "/";
    SetModuleFolderOverride(home);
    return home;
}

struct Setup {
    std::string home = MakeHome();
    // What the handler reaches, as the application object builds it (every switch off, the
    // player's worker not started).
    ServerCfg settings;
    SoundFileMgr catalogue{home};
    VoicePlayer player{home};
    VoiceConfig config;
    MessageKeyHolder keyHolder;
    const HandlerDeps deps{settings, catalogue, player, config, keyHolder};
    MessageKey key;
    std::string inner;
    std::string message;
    std::string info;
    Setup()
    {
        key = vztest::TestKey();
        keyHolder.Install(key);
        Json::Value in(Json::objectValue);
        in["action"] = 4999;
        in["body"]["role"] = "1";
        in["body"]["seat"] = "1012";
        inner = WriteCompactJson(in);
        info = AesEncrypt(16, key.key, key.iv, inner, kAesModeCfb, false);
        Json::Value env(Json::objectValue);
        env["info"] = info;
        message = WriteCompactJson(env);
    }
    ~Setup()
    {
        std::string cmd = "rm -rf " + home;
        if (std::system(cmd.c_str()) != 0)
            std::perror("rm");
    }
};

Setup& S()
{
    static Setup s;
    return s;
}

void ParseWithoutLog(benchmark::State& state)
{
    MainLoggerSlot().reset();
    for (auto _ : state) {
        SocketMsgHandler h(S().deps);
        benchmark::DoNotOptimize(h.Parse(S().message));
    }
}
BENCHMARK(ParseWithoutLog);

void ParseWithLog(benchmark::State& state)
{
    if (!GetMainLogger())
        InitLogger(MainLoggerSlot(), S().home + "qmVoiceSrv.log", "main");
    for (auto _ : state) {
        SocketMsgHandler h(S().deps);
        benchmark::DoNotOptimize(h.Parse(S().message));
    }
}
BENCHMARK(ParseWithLog)->Threads(1)->Threads(2);

void StepParseJson(benchmark::State& state)
{
    for (auto _ : state) {
        Json::Value root;
        benchmark::DoNotOptimize(ParseJson(S().message, root));
    }
}
BENCHMARK(StepParseJson);

void StepDecipher(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(AesDecrypt(16, S().key.key, S().key.iv, S().info, kAesModeCfb, false));
}
BENCHMARK(StepDecipher);

void StepUtf8ToOem(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(Utf8ToOem(S().inner));
}
BENCHMARK(StepUtf8ToOem);

void StepLogRecord(benchmark::State& state)
{
    if (!GetMainLogger())
        InitLogger(MainLoggerSlot(), S().home + "qmVoiceSrv.log", "main");
    for (auto _ : state)
        LOG_INFO("SocketMsgHandler::Parse", "[SocketMsgHandler::Parse] receive info:{}", S().inner);
}
BENCHMARK(StepLogRecord)->Threads(1)->Threads(2);

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    // Before the static objects go: spdlog's registry may be gone by then.
    ShutdownLogger();
    return 0;
}
