// The terminal links SDL2_mixer from its static archive, without the MIDI synthesizer
// (FluidSynth, with GLib and a sound-font loader behind it) and without the module player
// (ModPlug): the clips are WAV, MP3, OGG and FLAC, and those two libraries and their chains
// cost every process its load time and resident pages. These stand-ins answer the mixer's
// calls into them: every MIDI or module file fails to open, as a file the mixer cannot read
// does. Nothing else calls them.

#include <cstddef>

extern "C" {

// FluidSynth: no settings, synthesizer or player can be made; the rest is never reached then.
void* new_fluid_settings() { return nullptr; }
void delete_fluid_settings(void*) {}
void* new_fluid_synth(void*) { return nullptr; }
void delete_fluid_synth(void*) {}
void* new_fluid_player(void*) { return nullptr; }
int delete_fluid_player(void*) { return -1; }
void* fluid_synth_get_settings(void*) { return nullptr; }
int fluid_synth_sfload(void*, const char*, int) { return -1; }
void fluid_synth_set_gain(void*, float) {}
int fluid_synth_write_s16(void*, int, void*, int, int, void*, int, int) { return -1; }
int fluid_synth_write_float(void*, int, void*, int, int, void*, int, int) { return -1; }
int fluid_settings_setnum(void*, const char*, double) { return -1; }
int fluid_settings_getnum(void*, const char*, double*) { return -1; }
int fluid_player_add(void*, const char*) { return -1; }
int fluid_player_add_mem(void*, const void*, size_t) { return -1; }
int fluid_player_play(void*) { return -1; }
int fluid_player_stop(void*) { return -1; }
int fluid_player_get_status(void*) { return 0; }
int fluid_player_set_loop(void*, int) { return -1; }

// ModPlug: the settings calls of the mixer's start-up do nothing; no module loads.
void ModPlug_GetSettings(void*) {}
void ModPlug_SetSettings(const void*) {}
void* ModPlug_Load(const void*, int) { return nullptr; }
void ModPlug_Unload(void*) {}
int ModPlug_Read(void*, void*, int) { return 0; }
const char* ModPlug_GetName(void*) { return ""; }
int ModPlug_GetLength(void*) { return 0; }
void ModPlug_Seek(void*, int) {}
void ModPlug_SeekOrder(void*, int) {}
void ModPlug_SetMasterVolume(void*, unsigned int) {}
}
