# The libraries the terminal is built on, shared by the main tree and the fuzz project.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(spdlog REQUIRED)
find_package(fmt REQUIRED)
find_package(jsoncpp REQUIRED)
find_package(Boost 1.74 REQUIRED)
pkg_check_modules(CRYPTOPP REQUIRED IMPORTED_TARGET libcrypto++)
pkg_check_modules(SDL2 REQUIRED IMPORTED_TARGET sdl2)
pkg_check_modules(SDL2_MIXER REQUIRED IMPORTED_TARGET SDL2_mixer)

# Resident memory: every shared library costs the program its relocated and symbol-table
# pages, whatever of it is used. Crypto++ (a large symbol table for the few ciphers used)
# is linked from its static archive when there is one (VZ_CRYPTOPP_STATIC).
if(NOT DEFINED VZ_CRYPTOPP_STATIC)
  set(VZ_CRYPTOPP_STATIC ON)
endif()
if(VZ_CRYPTOPP_STATIC)
  find_library(VZ_CRYPTOPP_ARCHIVE NAMES libcrypto++.a libcryptopp.a)
endif()
if(VZ_CRYPTOPP_ARCHIVE)
  add_library(vz_cryptopp INTERFACE)
  target_include_directories(vz_cryptopp INTERFACE ${CRYPTOPP_INCLUDE_DIRS})
  target_link_libraries(vz_cryptopp INTERFACE ${VZ_CRYPTOPP_ARCHIVE})
else()
  add_library(vz_cryptopp INTERFACE)
  target_link_libraries(vz_cryptopp INTERFACE PkgConfig::CRYPTOPP)
endif()

# SDL2_mixer from its static archive without the MIDI synthesizer and the module player
# (src/playback/mixer/NoSynthMusic.cpp stands in for them): the clips are WAV, MP3, OGG and
# FLAC, and FluidSynth's chain (GLib, JACK, libsndfile, ...) costs every start its loading
# and the process its pages. The decoders the clips need stay shared libraries.
if(NOT DEFINED VZ_MIXER_STATIC)
  set(VZ_MIXER_STATIC ON)
endif()
if(VZ_MIXER_STATIC)
  find_library(VZ_MIXER_ARCHIVE NAMES libSDL2_mixer.a)
  find_library(VZ_VORBISFILE_LIB vorbisfile)
  find_library(VZ_FLAC_LIB FLAC)
  find_library(VZ_MPG123_LIB mpg123)
  find_library(VZ_OPUSFILE_LIB opusfile)
endif()
if(VZ_MIXER_STATIC AND VZ_MIXER_ARCHIVE AND VZ_VORBISFILE_LIB AND VZ_FLAC_LIB AND VZ_MPG123_LIB AND VZ_OPUSFILE_LIB)
  add_library(vz_mixer_stand_ins STATIC ${VZ_ROOT}/src/playback/mixer/NoSynthMusic.cpp)
  add_library(vz_sdl_mixer INTERFACE)
  target_include_directories(vz_sdl_mixer INTERFACE ${SDL2_MIXER_INCLUDE_DIRS})
  # The stand-ins come after the archive that calls them.
  target_link_libraries(vz_sdl_mixer INTERFACE ${VZ_MIXER_ARCHIVE} vz_mixer_stand_ins
    ${VZ_VORBISFILE_LIB} ${VZ_FLAC_LIB} ${VZ_MPG123_LIB} ${VZ_OPUSFILE_LIB} PkgConfig::SDL2)
else()
  add_library(vz_sdl_mixer INTERFACE)
  target_link_libraries(vz_sdl_mixer INTERFACE PkgConfig::SDL2_MIXER PkgConfig::SDL2)
endif()
