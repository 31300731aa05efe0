/*
 * Examines a file from the cheap tests to the costly ones and stops at the first that fails: stat,
 * type, open, decode, and for a WAV the sound declared against the sound held. Probe stores each
 * result by path, so a path is not decoded twice. Start has to succeed before the first Probe;
 * otherwise the examination ends after the open, and that verdict is remembered too.
 */
#include "app/ClipProbe.h"

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

ClipProbe::ClipProbe() = default;

ClipProbe::~ClipProbe() { device_.Close(); }

bool ClipProbe::Start(std::string& error)
{
    // Read by SDL when its audio system starts; the caller has released the one it listed
    // the loudspeakers with.
    ::setenv("SDL_AUDIODRIVER", "dummy", 1);
    started_ = device_.Prepare(error);
    return started_;
}

bool ClipProbe::Probe(const std::string& path, Result& result)
{
    auto it = seen_.find(path);
    if (it != seen_.end()) {
        result = it->second;
        return false;
    }
    result = Examine(path);
    seen_.emplace(path, result);
    return true;
}

ClipProbe::Result ClipProbe::Examine(const std::string& path)
{
    Result r;
    if (path.empty()) {
        r.verdict = Verdict::NoPath;
        return r;
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        // ENOTDIR, where a part of the path is a file and not a folder, also means there is no
        // such clip. Other errors, such as a parent folder that may not be searched, leave open
        // whether it exists.
        r.verdict = errno == ENOENT || errno == ENOTDIR ? Verdict::Missing : Verdict::Unreadable;
        r.detail = std::strerror(errno);
        return r;
    }
    // stat follows links, so a symbolic link to a regular file passes.
    if (!S_ISREG(st.st_mode)) {
        r.verdict = Verdict::NotAFile;
        return r;
    }
    // Opened only to learn whether this user may read the file; the decoder is given the path, not
    // this descriptor.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        r.verdict = Verdict::Unreadable;
        r.detail = std::strerror(errno);
        return r;
    }
    ::close(fd);
    // The verdict stays Ok: without a device, readable is all that can be found out.
    if (!started_)
        return r;
    std::string error;
    const ClipDecoder::ClipPtr clip = decoder_.Decode(path, error);
    if (!clip) {
        static const std::string kPrefix = "cannot decode: ";
        r.verdict = Verdict::Undecodable;
        // The finding already says that the file does not decode, so the decoder's prefix is
        // dropped; other texts pass unchanged.
        r.detail = error.compare(0, kPrefix.size(), kPrefix) == 0 ? error.substr(kPrefix.size()) : error;
        return r;
    }
    ++decoded_;
    double declared = 0, present = 0;
    if (WavSeconds(path, declared, present) && present < declared) {
        // A copy that broke off still decodes: it plays what is there, a fraction of the clip.
        char text[128];
        std::snprintf(text, sizeof(text), "its header declares %.3f s of sound, the file holds %.3f s", declared,
                      present);
        r.verdict = Verdict::Truncated;
        r.detail = text;
        return r;
    }
    if (clip->frames() == 0)
        r.verdict = Verdict::Silent;
    return r;
}

bool ClipProbe::WavSeconds(const std::string& path, double& declared, double& present)
{
    std::ifstream in(path, std::ios::binary);
    char riff[12];
    if (!in.read(riff, sizeof(riff)) || std::memcmp(riff, "RIFF", 4) != 0 || std::memcmp(riff + 8, "WAVE", 4) != 0)
        return false;
    // Joins the bytes one by one, so neither the machine's byte order nor alignment matters.
    auto le32 = [](const char* p) {
        const auto* u = reinterpret_cast<const unsigned char*>(p);
        return static_cast<uint32_t>(u[0]) | static_cast<uint32_t>(u[1]) << 8 | static_cast<uint32_t>(u[2]) << 16 |
               static_cast<uint32_t>(u[3]) << 24;
    };
    in.seekg(0, std::ios::end);
    const uint64_t fileSize = static_cast<uint64_t>(in.tellg());
    uint64_t at = 12;
    uint32_t byteRate = 0;
    uint16_t blockAlign = 1;
    // The chunks in order: "fmt " gives the rate, "data" the size of the sound.
    while (at + 8 <= fileSize) {
        char head[8];
        in.seekg(static_cast<std::streamoff>(at));
        if (!in.read(head, sizeof(head)))
            return false;
        const uint32_t size = le32(head + 4);
        if (std::memcmp(head, "fmt ", 4) == 0) {
            char fmt[16];
            if (size < sizeof(fmt) || !in.read(fmt, sizeof(fmt)))
                return false;
            // Bytes 8 to 11 give the bytes per second, 12 and 13 the bytes per frame.
            byteRate = le32(fmt + 8);
            blockAlign = static_cast<uint16_t>(static_cast<unsigned char>(fmt[12]) |
                                               static_cast<unsigned char>(fmt[13]) << 8);
        } else if (std::memcmp(head, "data", 4) == 0) {
            // Writers that stream without knowing the length leave 0 or 0xFFFFFFFF here.
            if (byteRate == 0 || size == 0 || size == 0xFFFFFFFFu)
                return false;
            // With 176400 bytes per second, a declared size of 1764000 and 882000 bytes held, this
            // gives 10 s against 5 s. With 4-byte frames and a size of 1000, 997 held bytes count
            // as whole and 996 as short.
            const uint64_t held = fileSize - (at + 8);
            declared = static_cast<double>(size) / byteRate;
            // Less than one frame short is no loss.
            present = held + (blockAlign > 0 ? blockAlign : 1) > size ? declared : static_cast<double>(held) / byteRate;
            return true;
        }
        // A chunk of odd size is followed by a pad byte: size 5 moves on by 8 + 5 + 1 = 14. The
        // 64-bit sum keeps a huge size from wrapping round.
        at += 8 + static_cast<uint64_t>(size) + (size & 1);
    }
    return false;
}
