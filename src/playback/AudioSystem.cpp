#include "playback/AudioSystem.h"

#include <atomic>

#include <SDL2/SDL.h>
#include <SDL2/SDL_mixer.h>

#include "playback/AudioLibraryLog.h"

namespace {

// SDL2_mixer is one instance per process: the system that took it owns it.
std::atomic<AudioSystem*> g_mixerOwner{nullptr};

}  // namespace

bool AudioSystem::Start(std::string& error)
{
    if (running_)
        return true;
    // The program handles SIGINT and SIGTERM itself. SDL would otherwise take them for its
    // quit event while no handler of the program is installed yet (start-up), and a stop
    // request sent then would be lost.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    // The libraries' own lines (ALSA's for every device that does not open) go to the debug
    // channel; the program says what matters itself.
    RouteAudioLibraryMessages();
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
        error = std::string("no audio system: ") + SDL_GetError();
        if (SDL_WasInit(SDL_INIT_EVERYTHING) == 0)
            SDL_Quit();
        return false;
    }
    running_ = true;
    const char* driver = SDL_GetCurrentAudioDriver();
    driver_ = driver != nullptr ? driver : "";
    return true;
}

bool AudioSystem::TakeMixer(std::string& error)
{
    if (ownsMixer_)
        return true;
    AudioSystem* expected = nullptr;
    if (!g_mixerOwner.compare_exchange_strong(expected, this)) {
        error = "the audio output is in use by another player of this process";
        return false;
    }
    ownsMixer_ = true;
    Mix_Init(MIX_INIT_FLAC | MIX_INIT_MP3 | MIX_INIT_OGG | MIX_INIT_OPUS);
    SDL_SetEventFilter(&AudioSystem::EventFilterThunk, this);
    return true;
}

void AudioSystem::Stop()
{
    if (ownsMixer_) {
        SDL_SetEventFilter(nullptr, nullptr);
        Mix_Quit();
        g_mixerOwner.store(nullptr);
        ownsMixer_ = false;
    }
    if (running_) {
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
        running_ = false;
        // Nothing else in the process uses SDL: with no subsystem left, free what SDL keeps.
        if (SDL_WasInit(SDL_INIT_EVERYTHING) == 0)
            SDL_Quit();
    }
}

int AudioSystem::EventFilterThunk(void* udata, SDL_Event* event)
{
    auto* self = static_cast<AudioSystem*>(udata);
    if (event->type == SDL_AUDIODEVICEREMOVED) {
        if (!event->adevice.iscapture)
            self->removed_(self->user_, event->adevice.which);
        return 0;  // nobody reads SDL's event queue: do not let it fill up
    }
    if (event->type == SDL_AUDIODEVICEADDED)
        return 0;
    return 1;
}
