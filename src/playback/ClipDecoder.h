#pragma once
// Clip decoding for the audio engine: a sound file read whole and decoded completely
// (SDL2_mixer's chunk loader: the format comes from the content, not from the name, and the
// samples are converted to the device format) into interleaved stereo frames at the
// device's rate.
//
// Threads and locks: Decode runs on any thread. The file is read without a lock; the
// decoding runs through AudioDevice::Use, under the device's lock, which also opens the
// device when needed (the conversion targets its format). The decoder keeps no state of
// its own.
// Lifetimes: the device outlives the decoder. A clip is immutable once decoded and shared
// (ClipPtr) by whoever plays it; the last holder frees it.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "playback/AudioDevice.h"

class ClipDecoder {
public:
    // Largest sound file accepted (announcement clips are small).
    static constexpr int64_t kMaxFileBytes = 64 * 1024 * 1024;

    // A decoded sound file in the device format (interleaved stereo frames).
    struct Clip {
        std::string path;
        std::vector<int16_t> samples;
        size_t frames() const { return samples.size() / AudioDevice::kChannels; }
        int64_t DurationNs() const
        {
            return static_cast<int64_t>(frames()) * 1000000000LL / AudioDevice::kRate;
        }
    };
    using ClipPtr = std::shared_ptr<const Clip>;

    explicit ClipDecoder(AudioDevice& device) : device_(device) {}
    ClipDecoder(const ClipDecoder&) = delete;
    ClipDecoder& operator=(const ClipDecoder&) = delete;

    // Decodes a whole file (format detected from the content) into the device format;
    // nullptr with `error` set when the file cannot be read or decoded, or when there is no
    // device to convert for (then `noDevice`, when given, is set: the file was not at fault).
    // Any thread.
    ClipPtr Decode(const std::string& path, std::string& error, bool* noDevice = nullptr) const;

private:
    AudioDevice& device_;
};
