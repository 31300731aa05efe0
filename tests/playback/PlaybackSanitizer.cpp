// Leak reports the playback suite cannot act on: libpulse objects that SDL's PulseAudio
// hot-plug thread never releases (they belong to SDL, not to the player).
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:pa_context_get_source_info_by_index\n"
           "leak:pa_context_get_sink_info_by_index\n"
           "leak:libpulse.so\n";
}
