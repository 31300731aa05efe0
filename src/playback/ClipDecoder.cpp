/*
 * Turns a path into a shared clip, or into null with the reason in `error`. The file checks and
 * the read come first, so a bad file is turned down without waiting for the device's lock. Only
 * the last step enters AudioDevice::Use, whose callback fills `clip` and marks that it ran; that
 * mark tells a faulty file from an absent device.
 */
#include "playback/ClipDecoder.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

#include <SDL2/SDL.h>
#include <SDL2/SDL_mixer.h>

#include "shell/files/FileUtil.h"

ClipDecoder::ClipPtr ClipDecoder::Decode(const std::string& path, std::string& error, bool* noDevice) const
{
    if (noDevice != nullptr)
        *noDevice = false;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        error = std::string("cannot open file: ") + std::strerror(errno);
        return nullptr;
    }
    // Tested before the read, because opening a FIFO that has no writer can block.
    if (!S_ISREG(st.st_mode)) {
        error = "cannot open file: not a regular file";
        return nullptr;
    }
    if (st.st_size > kMaxFileBytes) {
        error = "file too large: " + std::to_string(static_cast<long long>(st.st_size)) + " bytes";
        return nullptr;
    }
    std::string data;
    if (!ReadWholeFile(path, data)) {
        error = std::string("cannot read file: ") + std::strerror(errno);
        return nullptr;
    }
    if (data.empty()) {
        error = "cannot decode: empty file";
        return nullptr;
    }
    std::shared_ptr<Clip> clip;
    bool decoding = false;  // the device was there: what fails now is the file's
    // Under the device's lock, with the device open: SDL2_mixer converts to its format.
    device_.Use(
        [&](std::string& err) {
            decoding = true;
            // The stream reads `data` in place, so the string has to outlive the load.
            SDL_RWops* rw = SDL_RWFromConstMem(data.data(), static_cast<int>(data.size()));
            if (rw == nullptr) {
                err = std::string("cannot decode: ") + SDL_GetError();
                return false;
            }
            // The 1 hands `rw` to the loader, which closes it on failure too.
            Mix_Chunk* chunk = Mix_LoadWAV_RW(rw, 1);
            if (chunk == nullptr) {
                err = std::string("cannot decode: ") + SDL_GetError();
                return false;
            }
            clip = std::make_shared<Clip>();
            clip->path = path;
            const size_t frameBytes = sizeof(int16_t) * AudioDevice::kChannels;
            // alen counts bytes: with two channels a frame takes 4, so 4002 bytes give 1000 frames
            // and the last 2 are dropped.
            const size_t frames = chunk->alen / frameBytes;
            const auto* samples = reinterpret_cast<const int16_t*>(chunk->abuf);
            clip->samples.assign(samples, samples + frames * AudioDevice::kChannels);
            Mix_FreeChunk(chunk);
            return true;
        },
        error);
    if (!clip && !decoding && noDevice != nullptr)
        *noDevice = true;
    return clip;
}
