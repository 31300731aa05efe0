#pragma once
// The names of the loudspeakers offered to the operator, and which of them is the one saved
// in the settings ([param] scname).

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

// Whether the listed loudspeaker `name` is the saved one (`saved`, the settings' scname):
// the same bytes, A-Z and a-z taken as the same letter whatever the locale (a name in a
// code page compares byte for byte). An empty saved name means none is saved and matches
// no name.
bool MatchesSavedCard(const std::string& name, const std::string& saved);

// The position in `cards` (as listed) of the first loudspeaker that matches the saved one;
// -1 when none does, or none is saved.
//
// What follows from no match differs between the window and the headless start, on purpose:
// - the window (CMainDlg::OnInitDialog) shows the first card selected and lights Apply, so
//   that the operator sees what would be saved and confirms it; a match is selected and
//   handed to the player without saving anything;
// - the headless start and a reload (ServerApp::SelectSavedSoundCard) have nobody to ask:
//   the saved card stays the player's choice while the default device plays for it (until
//   the card is listed again), and a warning names the saved card and the present ones. A
//   match is handed to the player.
// --check and --list-devices report the same match (or its absence) without opening anything.
int FindSavedCard(const std::vector<std::string>& cards, const std::string& saved);
