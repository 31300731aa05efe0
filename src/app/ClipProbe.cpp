#include "app/ClipProbe.h"

#include <cerrno>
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
        r.verdict = errno == ENOENT || errno == ENOTDIR ? Verdict::Missing : Verdict::Unreadable;
        r.detail = std::strerror(errno);
        return r;
    }
    if (!S_ISREG(st.st_mode)) {
        r.verdict = Verdict::NotAFile;
        return r;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        r.verdict = Verdict::Unreadable;
        r.detail = std::strerror(errno);
        return r;
    }
    ::close(fd);
    if (!started_)
        return r;
    std::string error;
    const ClipDecoder::ClipPtr clip = decoder_.Decode(path, error);
    if (!clip) {
        static const std::string kPrefix = "cannot decode: ";
        r.verdict = Verdict::Undecodable;
        r.detail = error.compare(0, kPrefix.size(), kPrefix) == 0 ? error.substr(kPrefix.size()) : error;
        return r;
    }
    ++decoded_;
    if (clip->frames() == 0)
        r.verdict = Verdict::Silent;
    return r;
}
