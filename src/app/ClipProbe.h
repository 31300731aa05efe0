#pragma once
// Whether sound files can be played, found out without the loudspeaker: each file must
// exist, be a regular file the user can read, and decode with the player's own decoder
// (ClipDecoder). The decoding converts to the format of an output device that SDL's "dummy"
// driver opens: it plays nothing and touches no sound hardware or sound server. Each path is
// examined once; later questions get the same verdict.
//
// Threads: one, the caller's. Locks: only the device's own, inside the decoder.
// Order and lifetime: SDL's audio system is one per process and keeps the driver it was
// started with, so Start switches this process to the dummy driver: list the real
// loudspeakers, and release the audio system they were listed with, before Start. The dummy
// device stays open until the probe goes (its destructor closes it and releases SDL).

#include <cstdint>
#include <map>
#include <string>

#include "playback/AudioDevice.h"
#include "playback/ClipDecoder.h"

class ClipProbe {
public:
    enum class Verdict {
        Ok,
        NoPath,       // the code names no file in the voice folder
        Missing,      // no such file
        NotAFile,     // a folder or another kind of entry
        Unreadable,   // exists, cannot be opened by this user (detail: the system's reason)
        Undecodable,  // read, but not a sound file the player decodes (detail: the decoder's reason)
        Silent,       // decodes to no samples at all
        Truncated,    // a WAV whose header declares more sound than the file holds (detail: how much)
    };
    struct Result {
        Verdict verdict = Verdict::Ok;
        std::string detail;
    };

    ClipProbe();
    ~ClipProbe();
    ClipProbe(const ClipProbe&) = delete;
    ClipProbe& operator=(const ClipProbe&) = delete;

    // Opens the dummy output device to decode for. False with `error` set when it cannot be
    // opened; files are then only looked at, not decoded.
    bool Start(std::string& error);
    // The verdict on `path` in `result`; true the first time the path is asked about, false
    // when it was examined before (the caller has reported it already).
    bool Probe(const std::string& path, Result& result);
    // Files decoded so far.
    size_t Decoded() const { return decoded_; }

private:
    // The decoder's device plays nothing: its source is always silent.
    class Silence : public AudioDevice::Source {
    public:
        void Fill(uint8_t*, int) override {}
        bool Playing() const override { return false; }
        void Restart() override {}
        int64_t LastFedNs() const override { return 0; }
    };

    Result Examine(const std::string& path);
    // For a WAV file (RIFF/WAVE): the seconds of sound its data chunk declares and those the
    // file holds; false when it is no WAV or declares no size.
    static bool WavSeconds(const std::string& path, double& declared, double& present);

    Silence silence_;
    AudioDevice device_{silence_};
    ClipDecoder decoder_{device_};
    bool started_ = false;
    size_t decoded_ = 0;
    std::map<std::string, Result> seen_;
};
