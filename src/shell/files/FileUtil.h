#pragma once
#include <cstddef>
#include <string>

#include <sys/types.h>

// Reads a whole file as bytes; false when it cannot be opened or read.
bool ReadWholeFile(const std::string& path, std::string& data);
// Creates or empties the file and writes the bytes; false on any failure.
bool WriteWholeFile(const std::string& path, const std::string& data);


// Puts `data` in place of the file at `path` so that a crash or a power cut at any moment leaves
// either the old file whole or the new one whole: a new file beside it (a unique name, created
// with O_CREAT|O_EXCL|O_NOFOLLOW and `mode`), written and fsync'd, renamed over `path`, then the
// folder fsync'd. A link planted at the temporary name is never followed. False with the reason
// in `error` (nothing is left behind then).
bool ReplaceFileDurably(const std::string& path, const std::string& data, mode_t mode, std::string& error);

// Reads a file of this process's user that only that user may change: opened without following
// a link (O_NOFOLLOW, O_NONBLOCK so a planted FIFO cannot hold the caller), and refused unless it
// is a regular file with one link, owned by the effective user, not writable by group or
// others, and at most `maxBytes` long. False with the reason in `reason` ("missing" when there
// is no such file: `missing` is then set).
bool ReadOwnPrivateFile(const std::string& path, size_t maxBytes, std::string& data, std::string& reason,
                        bool* missing = nullptr);
