// TCP message throughput: 50 persistent connections stream valid enciphered requests with
// an unknown action (handled and logged, nothing queued) into the TCP message server;
// prints the messages handled per second. The file log is on, as in the terminal.
//
//   bench_inbound_tcp [messages] [connections] [nolog]
// "nolog" runs without the file log, to show what the log costs.

#include <arpa/inet.h>
#include <atomic>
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
#include "inbound/SocketServer.h"
#include "playback/SoundFileMgr.h"
#include "playback/VoicePlayer.h"
#include "shell/text/JsonUtil.h"
#include "shell/log/Log.h"
#include "shell/files/Paths.h"
#include "shell/settings/ServerCfg.h"
#include "voiceconfig/VoiceConfig.h"
#include "TestSupport.h"

namespace {

std::string Request(const MessageKey& key, int n)
{
    Json::Value inner(Json::objectValue);
    inner["action"] = 4999;
    inner["body"]["role"] = "1";
    inner["body"]["seat"] = std::to_string(1000 + n % 9000);
    Json::Value env(Json::objectValue);
    env["info"] = AesEncrypt(16, key.key, key.iv, WriteCompactJson(inner), kAesModeCfb, false);
    return WriteCompactJson(env);
}

}  // namespace

int main(int argc, char** argv)
{
    const long total = argc > 1 ? std::atol(argv[1]) : 200000;
    const int conns = argc > 2 ? std::atoi(argv[2]) : 50;
    const bool withLog = !(argc > 3 && std::string(argv[3]) == "nolog");

    char tmpl[] = "/tmp/vzbench.XXXXXX";
    const std::string home = std::string(::mkdtemp(tmpl)) + "/";
    SetModuleFolderOverride(home);
    if (withLog)
        InitLogger(MainLoggerSlot(), home + "qmVoiceSrv.log", "main");
    const MessageKey key = vztest::TestKey();
    MessageKeyHolder keyHolder;
    keyHolder.Install(key);
    // What the handler reaches, as the application object builds it (every switch off; the
    // requests queue nothing, so the player's worker is not started).
    ServerCfg settings;
    SoundFileMgr catalogue(home);
    VoicePlayer player{home};
    VoiceConfig config;
    const HandlerDeps deps{settings, catalogue, player, config, keyHolder};

    SocketServer server(deps);
    server.Start(0);
    while (server.ListeningPort() == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const uint16_t port = server.ListeningPort();

    // Each connection writes its share in batches of 16 messages per write.
    std::vector<std::string> batches;
    for (int b = 0; b < 64; ++b) {
        std::string batch;
        for (int i = 0; i < 16; ++i)
            batch += Request(key, b * 16 + i);
        batches.push_back(batch);
    }
    const long perConn = total / conns;
    const long sent = perConn * conns;
    std::vector<int> fds;
    for (int c = 0; c < conns; ++c) {
        fds.push_back(vztest::Connect(port));
        if (fds.back() < 0) {
            std::perror("connect");
            return 1;
        }
    }

    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> writers;
    const int writerThreads = 2;
    for (int w = 0; w < writerThreads; ++w) {
        writers.emplace_back([&, w] {
            std::vector<long> left(fds.size(), perConn);
            bool any = true;
            while (any) {
                any = false;
                for (size_t c = w; c < fds.size(); c += writerThreads) {
                    if (left[c] <= 0)
                        continue;
                    any = true;
                    const long n = left[c] >= 16 ? 16 : left[c];
                    const std::string& batch = batches[(c + static_cast<size_t>(left[c])) % batches.size()];
                    size_t bytes = n == 16 ? batch.size() : 0;
                    if (n != 16) {
                        // A last, shorter batch: cut after n messages.
                        size_t pos = 0;
                        for (long k = 0; k < n; ++k)
                            pos = batch.find('\n', pos) + 1;
                        bytes = pos;
                    }
                    size_t off = 0;
                    while (off < bytes) {
                        const ssize_t r = ::send(fds[c], batch.data() + off, bytes - off, MSG_NOSIGNAL);
                        if (r <= 0) {
                            std::perror("send");
                            std::exit(1);
                        }
                        off += static_cast<size_t>(r);
                    }
                    left[c] -= n;
                }
            }
        });
    }
    for (auto& t : writers)
        t.join();
    while (server.HandledCount() < static_cast<uint64_t>(sent))
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

    std::printf("TCP: %ld messages over %d persistent connections in %.3f s: %.0f msg/s (log %s)\n", sent, conns,
                secs, sent / secs, withLog ? "on" : "off");
    for (int fd : fds)
        ::close(fd);
    server.Stop();
    player.Shutdown();
    ShutdownLogger();
    std::string cmd = "rm -rf " + home;
    return std::system(cmd.c_str()) == 0 ? 0 : 0;
}
