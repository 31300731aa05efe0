#pragma once
// The voice player: a FIFO of play tasks worked off by one worker, file after file, on
// the chosen output device.

#include <cstdint>
#include <string>
#include <vector>

class VoicePlayer {
public:
    VoicePlayer();
    ~VoicePlayer();
    VoicePlayer(const VoicePlayer&) = delete;
    VoicePlayer& operator=(const VoicePlayer&) = delete;

    void StartTaskThread();
    void AddTask(const std::vector<std::string>& paths);
    void AddTask(const std::string& path);
    bool Plays(const std::vector<std::string>& paths, bool wait);
    bool SetVolume(int volume);
    int GetVolume();
    bool Open(unsigned index);
    bool StopPlay();
    std::vector<std::string> EnumerateSoundCards();
    // Ends the worker as the teardown does (the playing task finishes first).
    void Shutdown();
};
