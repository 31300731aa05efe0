// Receive → announcement latency: a 4003 request is written to the TCP server (and as an
// HTTP POST to the push server) of a terminal whose player worker runs on SDL's disk
// driver; prints p50/p99 of (a) write → play task queued with the player, (b) write → clip
// decoded and opened in the audio engine (ready to play) and (c) write → first sample of the
// clip handed to the audio device (bounded below by the device's buffer period).
//
//   bench_inbound_latency [samples]

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <json/value.h>

#include "backend/AesCipher.h"
#include "backend/MessageKeyHolder.h"
#include "inbound/HandlerDeps.h"
#include "inbound/HttpServer.h"
#include "inbound/SocketServer.h"
#include "playback/AudioEngine.h"
#include "playback/SoundFileMgr.h"
#include "playback/VoicePlayer.h"
#include "shell/files/FileUtil.h"
#include "shell/text/JsonUtil.h"
#include "shell/log/Log.h"
#include "shell/files/Paths.h"
#include "shell/settings/ServerCfg.h"
#include "voiceconfig/VoiceConfig.h"
#include "TestSupport.h"

namespace {

double Percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

struct Result {
    std::vector<double> queued, ready, firstSample;
};

}  // namespace

int main(int argc, char** argv)
{
    const int samples = argc > 1 ? std::atoi(argv[1]) : 100;
    setenv("SDL_AUDIODRIVER", "disk", 0);
    setenv("SDL_DISKAUDIOFILE", "/dev/null", 0);

    char tmpl[] = "/tmp/vzbench.XXXXXX";
    const std::string home = std::string(::mkdtemp(tmpl)) + "/";
    ::mkdir((home + "voice").c_str(), 0755);
    WriteWholeFile(home + "voice/ding.wav", vztest::MakeWav(3000, 20));
    SetModuleFolderOverride(home);
    if (::chdir(home.c_str()) != 0)
        return 1;
    InitLogger(MainLoggerSlot(), home + "qmVoiceSrv.log", "main");
    const MessageKey key = vztest::TestKey();
    MessageKeyHolder keyHolder;
    keyHolder.Install(key);

    // The terminal's parts as the application object builds them, every switch off.
    ServerCfg settings;
    SoundFileMgr catalogue(home);
    catalogue.InitSoundFiles();
    VoicePlayer player{home};
    VoiceConfig config;
    const HandlerDeps deps{settings, catalogue, player, config, keyHolder};
    player.StartTaskThread();
    SocketServer tcp(deps);
    HttpServer http(deps);
    tcp.Start(0);
    http.Start(0);
    while (tcp.ListeningPort() == 0 || http.ListeningPort() == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));

    Json::Value inner(Json::objectValue);
    inner["action"] = 4003;
    inner["body"]["voice_code"] = "ding";
    Json::Value env(Json::objectValue);
    env["info"] = AesEncrypt(16, key.key, key.iv, WriteCompactJson(inner), kAesModeCfb, false);
    const std::string msg = WriteCompactJson(env);
    const std::string post = "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(msg.size()) +
                             "\r\n\r\n" + msg;

    auto run = [&](int fd, const std::string& data, bool readReply) {
        Result r;
        // One warm-up round opens the device.
        for (int i = -3; i < samples; ++i) {
            const uint64_t queuedBefore = player.QueuedTaskCount();
            const auto openedBefore = player.Engine().OpenedItem();
            const uint64_t openedIdBefore = openedBefore ? openedBefore->id() : 0;
            const int64_t t0 = AudioEngine::NowNs();
            if (!vztest::SendAll(fd, data)) {
                std::perror("send");
                std::exit(1);
            }
            int64_t tq = 0, to = 0, tf = 0;
            const int64_t deadline = t0 + 5'000'000'000LL;
            while ((tq == 0 || to == 0 || tf == 0) && AudioEngine::NowNs() < deadline) {
                if (tq == 0 && player.QueuedTaskCount() > queuedBefore)
                    tq = AudioEngine::NowNs();
                if (to == 0) {
                    const auto opened = player.Engine().OpenedItem();
                    if (opened && opened->id() != openedIdBefore)
                        to = AudioEngine::NowNs();
                }
                const int64_t first = player.Engine().LastFirstSampleNs();
                if (tf == 0 && first > t0)
                    tf = first;
                // Poll gently: the terminal has the same two cores.
                std::this_thread::sleep_for(std::chrono::microseconds(20));
            }
            if (readReply) {
                char buf[512];
                if (::recv(fd, buf, sizeof(buf), 0) <= 0)
                    std::exit(1);
            }
            if (i >= 0 && tq && to && tf) {
                r.queued.push_back((tq - t0) / 1e6);
                r.ready.push_back((to - t0) / 1e6);
                r.firstSample.push_back((tf - t0) / 1e6);
            }
            // Let the clip play out and the device settle.
            std::this_thread::sleep_for(std::chrono::milliseconds(80));
        }
        return r;
    };

    const int tfd = vztest::Connect(tcp.ListeningPort());
    const int hfd = vztest::Connect(http.ListeningPort());
    if (tfd < 0 || hfd < 0) {
        std::perror("connect");
        return 1;
    }
    const Result rt = run(tfd, msg, false);
    const Result rh = run(hfd, post, true);
    ::close(tfd);
    ::close(hfd);

    for (const auto& [name, r] : {std::pair<const char*, const Result&>{"TCP", rt}, {"HTTP", rh}}) {
        std::printf("%-4s receive -> task queued:         p50 %.3f ms  p99 %.3f ms  (n=%zu)\n", name,
                    Percentile(r.queued, 0.5), Percentile(r.queued, 0.99), r.queued.size());
        std::printf("%-4s receive -> clip ready in engine: p50 %.3f ms  p99 %.3f ms  (n=%zu)\n", name,
                    Percentile(r.ready, 0.5), Percentile(r.ready, 0.99), r.ready.size());
        std::printf("%-4s receive -> first sample to dev: p50 %.3f ms  p99 %.3f ms  (n=%zu)\n", name,
                    Percentile(r.firstSample, 0.5), Percentile(r.firstSample, 0.99), r.firstSample.size());
    }
    // The application's teardown order: the servers, then the player (its worker ends while
    // the log is still there).
    http.Stop();
    tcp.Stop();
    player.Shutdown();
    ShutdownLogger();
    std::string cmd = "rm -rf " + home;
    return std::system(cmd.c_str()) == 0 ? 0 : 0;
}
