#pragma once
#include <string>

// The single-instance guard: an exclusive flock on "<id>.lock" in $XDG_RUNTIME_DIR
// (else /tmp), held for the life of the object.
class SingleInstance {
public:
    SingleInstance() = default;
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // False when another process holds the lock.
    bool Acquire(const std::string& id);
    static std::string LockPath(const std::string& id);

private:
    int fd_ = -1;
};
