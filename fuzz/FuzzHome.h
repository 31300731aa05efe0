#pragma once
// What the fuzz targets share: a private program folder made once per process (a few voice
// clips, no log: the log slot stays empty so nothing is written per input), the test message
// key installed, and bounded state between inputs.

#include <cstddef>
#include <string>

namespace vzfuzz {

// Sets up the folder, the key and the catalogue on first use; returns the folder ('/' end).
const std::string& Home();
// {"info": base64(AES-128-CFB(inner))} as a peer writes it, with the installed key.
std::string Envelope(const std::string& inner);
// Every `every` calls: drops the play tasks and pull messages queued so far (the workers are
// not started in a fuzz process, so the queues would otherwise grow without bound).
void BoundQueues(size_t every = 256);
// Writes `data` to `path` (replacing it); false on failure.
bool PutFile(const std::string& path, const std::string& data);

}  // namespace vzfuzz
