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

    // Observability for tests, tools and benchmarks.
    // Play tasks accepted by AddTask since construction (empty ones are not counted).
    uint64_t QueuedTaskCount() const;
    // A copy of the tasks still waiting in the queue, front first.
    std::vector<std::vector<std::string>> PendingTasks();
};
