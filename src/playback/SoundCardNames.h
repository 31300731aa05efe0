#pragma once
// The names of the loudspeakers offered to the operator.

#include <string>
#include <vector>

// Replaces each device name by the first endpoint name that begins with it, compared over
// the device name's length with ASCII case folding; a name that no endpoint name begins with
// stays as it is. With either list empty the device names are returned unchanged.
std::vector<std::string> WidenSoundCardNames(std::vector<std::string> devices,
                                             const std::vector<std::string>& endpoints);

// The friendly names of the active output endpoints, for widening shortened device names.
// SDL already reports the sound server's full friendly names (PulseAudio/PipeWire sink
// descriptions, ALSA card descriptions), so there is no second, longer list to consult:
// the result is empty and the device names are kept as SDL reports them.
std::vector<std::string> EnumerateAudioEndpointNames();
