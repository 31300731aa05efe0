/*
 * Builds the surroundings the fuzz targets run in: a temporary program folder with a key and
 * placeholder clips, and the program's parts set up on it. The folder is made on the first call of
 * Home and shared from then on. Envelope encrypts with the key that is also in the folder and in
 * Parts, so its messages can be decrypted there.
 */
#include "FuzzHome.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <json/value.h>

#include "backend/AesCipher.h"
#include "backend/MessageKey.h"
#include "playback/SoundFileMgr.h"
#include "playback/VoicePlayer.h"
#include "shell/text/JsonUtil.h"
#include "shell/files/Paths.h"
#include "voiceconfig/VoiceConfig.h"

namespace vzfuzz {

namespace {

const char kKeyText[] = "key=2b7e151628aed2a6abf7158809cf4f3c\niv=000102030405060708090a0b0c0d0e0f\n";
const char* const kCodes[] = {"pleaseto1", "attention1", "tobar1", "seatcall1", "MachineNum", "xiaji",
                              "0", "1", "2", "A", "ding"};

std::string MakeHome()
{
    // Memory-backed storage is preferred, as the files are rewritten for each input.
    const char* base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string tmpl = std::string(base) + "/vzfuzz.XXXXXX";
    if (::mkdtemp(&tmpl[0]) == nullptr) {
        std::perror("mkdtemp");
        std::abort();
    }
    const std::string home = tmpl + "/";
    ::mkdir((home + "voice").c_str(), 0755);
    // The clips exist by name but hold only four bytes, so they are not playable audio.
    for (const char* code : kCodes)
        PutFile(home + "voice/" + code + ".wav", "RIFF");
    PutFile(home + "message.key", kKeyText);
    SetModuleFolderOverride(home);
    // The folder goes with the process (files in it are rewritten per input, never grow).
    static struct Remover {
        std::string path;
        ~Remover() { std::system(("rm -rf '" + path + "'").c_str()); }
    } remover{tmpl};
    return home;
}

}  // namespace

const std::string& Home()
{
    static const std::string home = MakeHome();
    return home;
}

// Parsed from the same text that MakeHome writes to message.key, so the two cannot differ.
const MessageKey& TestKey()
{
    static const MessageKey key = [] {
        MessageKey k;
        std::string error;
        ParseMessageKey(kKeyText, k, error);
        return k;
    }();
    return key;
}

std::string Envelope(const std::string& inner)
{
    const MessageKey& key = TestKey();
    Json::Value env(Json::objectValue);
    env["info"] = AesEncrypt(16, key.key, key.iv, inner, kAesModeCfb, false);
    return WriteCompactJson(env);
}

Parts::Parts(bool socketnomm) : catalogue(Home()), player(Home())
{
    key.Install(TestKey());
    settings.SetForTest("", false, false, socketnomm);
    catalogue.InitSoundFiles();
}

// One counter serves all callers: with every at 3, calls 3, 6 and 9 return true, whoever makes
// them. every must not be 0.
bool QueuesFull(size_t every)
{
    static size_t calls = 0;
    return ++calls % every == 0;
}

bool PutFile(const std::string& path, const std::string& data)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    size_t off = 0;
    while (off < data.size()) {
        // write may take only part of the data, so the loop goes on from where it stopped.
        const ssize_t n = ::write(fd, data.data() + off, data.size() - off);
        if (n <= 0) {
            ::close(fd);
            return false;
        }
        off += static_cast<size_t>(n);
    }
    return ::close(fd) == 0;
}

}  // namespace vzfuzz
