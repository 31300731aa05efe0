#pragma once
// Helpers for checking real playback: tone clips written as WAV files, and the search of
// decoded clips in what SDL's disk driver wrote (raw signed 16-bit stereo at 44.1 kHz,
// exactly the samples the engine fed). Shared by the playback tests and the benchmark.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <unordered_set>
#include <vector>

namespace playbacktest {

// A PCM 16-bit WAV of `frames` frames: offset + amplitude * sin(phase) on every channel,
// the frequency starting at `freq` and rising by `sweep` Hz per second (with a sweep no
// stretch of the clip repeats). The offset keeps every sample away from zero, so silence
// is told from sound.
inline void WriteToneWav(const std::string& path, int rate, int channels, size_t frames, double freq,
                         double sweep = 0, int amplitude = 2500, int offset = 5000)
{
    std::vector<int16_t> samples;
    samples.reserve(frames * channels);
    for (size_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / rate;
        const double v = offset + amplitude * std::sin(2.0 * M_PI * (freq * t + 0.5 * sweep * t * t));
        for (int c = 0; c < channels; ++c)
            samples.push_back(static_cast<int16_t>(std::lround(v)));
    }
    auto u32 = [](std::string& s, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    auto u16 = [](std::string& s, uint16_t v) {
        s.push_back(static_cast<char>(v & 0xFF));
        s.push_back(static_cast<char>(v >> 8));
    };
    const uint32_t dataBytes = static_cast<uint32_t>(samples.size() * 2);
    std::string out = "RIFF";
    u32(out, 36 + dataBytes);
    out += "WAVEfmt ";
    u32(out, 16);
    u16(out, 1);
    u16(out, static_cast<uint16_t>(channels));
    u32(out, static_cast<uint32_t>(rate));
    u32(out, static_cast<uint32_t>(rate * channels * 2));
    u16(out, static_cast<uint16_t>(channels * 2));
    u16(out, 16);
    out += "data";
    u32(out, dataBytes);
    out.append(reinterpret_cast<const char*>(samples.data()), dataBytes);
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(out.data(), static_cast<std::streamsize>(out.size()));
}

// A stereo frame as one word, for exact comparison.
using Frame = uint32_t;

inline std::vector<Frame> FramesOf(const std::vector<int16_t>& stereo)
{
    std::vector<Frame> frames(stereo.size() / 2);
    std::memcpy(frames.data(), stereo.data(), frames.size() * sizeof(Frame));
    return frames;
}

// The frames as the engine feeds them at `volume` (0..100): each sample scaled and cut
// toward zero.
inline std::vector<Frame> ScaledFrames(const std::vector<Frame>& in, int volume)
{
    auto scale = [volume](Frame f, int shift) {
        const int16_t v = static_cast<int16_t>((f >> shift) & 0xFFFF);
        return static_cast<Frame>(static_cast<uint16_t>(static_cast<int16_t>(v * volume / 100))) << shift;
    };
    std::vector<Frame> out;
    out.reserve(in.size());
    for (Frame f : in)
        out.push_back(scale(f, 0) | scale(f, 16));
    return out;
}

inline std::vector<Frame> ReadRawFrames(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<Frame> frames(bytes.size() / sizeof(Frame));
    std::memcpy(frames.data(), bytes.data(), frames.size() * sizeof(Frame));
    return frames;
}

// Where a clip was found in the output.
struct ClipMatch {
    bool found = false;
    size_t start = 0;    // output frame of the clip's first frame
    size_t matched = 0;  // frames equal to the clip from there on
    size_t length = 0;   // the clip's frames
    size_t MissingTail() const { return length - matched; }
    size_t End() const { return start + matched; }
};

// Finds the clip's opening frames at or after `from` and counts how far the output follows
// the clip from there.
inline ClipMatch FindClip(const std::vector<Frame>& out, const std::vector<Frame>& clip, size_t from)
{
    ClipMatch m;
    m.length = clip.size();
    if (clip.empty() || from >= out.size())
        return m;
    const size_t key = std::min<size_t>(64, clip.size());
    auto it = std::search(out.begin() + static_cast<std::ptrdiff_t>(from), out.end(), clip.begin(),
                          clip.begin() + static_cast<std::ptrdiff_t>(key));
    if (it == out.end())
        return m;
    m.found = true;
    m.start = static_cast<size_t>(it - out.begin());
    while (m.matched < clip.size() && m.start + m.matched < out.size() && out[m.start + m.matched] == clip[m.matched])
        ++m.matched;
    return m;
}

// The clips searched one after the other, each after the end of the previous match.
inline std::vector<ClipMatch> FindSequence(const std::vector<Frame>& out, const std::vector<std::vector<Frame>>& clips,
                                           size_t from = 0)
{
    std::vector<ClipMatch> result;
    for (const auto& clip : clips) {
        ClipMatch m = FindClip(out, clip, from);
        if (m.found)
            from = m.End();
        result.push_back(m);
    }
    return result;
}

// The share of the clip's 16-frame blocks found anywhere in the recording: how much of
// the clip was heard, when a sound server may drop or delay a few samples.
inline double HeardFraction(const std::vector<Frame>& recording, const std::vector<Frame>& clip)
{
    constexpr size_t kBlock = 16;
    if (clip.size() < kBlock)
        return 0;
    std::unordered_set<std::string> windows;
    const char* bytes = reinterpret_cast<const char*>(recording.data());
    for (size_t i = 0; i + kBlock <= recording.size(); ++i)
        windows.emplace(bytes + i * sizeof(Frame), kBlock * sizeof(Frame));
    size_t found = 0, blocks = 0;
    const char* c = reinterpret_cast<const char*>(clip.data());
    for (size_t i = 0; i + kBlock <= clip.size(); i += kBlock, ++blocks)
        found += windows.count(std::string(c + i * sizeof(Frame), kBlock * sizeof(Frame)));
    return static_cast<double>(found) / static_cast<double>(blocks);
}

// Frames between the end of clip i and the start of clip i+1 (both found).
inline long GapAfter(const std::vector<ClipMatch>& seq, size_t i)
{
    return static_cast<long>(seq[i + 1].start) - static_cast<long>(seq[i].End());
}

}  // namespace playbacktest
