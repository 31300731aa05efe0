# The layers hold: a source built as part of a subsystem's library cannot include a header of
# a layer above it (nor of a sibling it does not build on). Each probe is one include, built
# with the library's include roots and compile settings; the test passes when the compiler
# says that header is not found. A control probe (a header of a lower layer) must build, so
# that a probe that fails for any other reason is noticed.
#
#   library | header it must not reach
set(VZ_LAYER_PROBES
  "vz_shell|backend/MessageKey.h"
  "vz_shell|playback/VoicePlayer.h"
  "vz_backend|voiceconfig/VoiceConfig.h"
  "vz_backend|playback/VoicePlayer.h"
  "vz_backend|app/ServerApp.h"
  "vz_playback|backend/MessageKey.h"
  "vz_playback|voiceconfig/VoiceConfig.h"
  "vz_voiceconfig|inbound/SocketMsgHandler.h"
  "vz_voiceconfig|app/ServerApp.h"
  "vz_voiceconfig|playback/VoicePlayer.h"
  "vz_net|inbound/SocketMsgHandler.h"
  "vz_net|voiceconfig/VoiceConfig.h"
  "vz_inbound|app/ServerApp.h"
  "vz_app|ui/WindowApp.h")
# library | header of a lower layer it builds on
set(VZ_LAYER_CONTROLS
  "vz_inbound|voiceconfig/VoiceConfig.h"
  "vz_voiceconfig|backend/EnvelopeOptions.h")

set(_probe_dir ${CMAKE_CURRENT_BINARY_DIR}/layer_probes)
set(_n 0)
foreach(entry IN LISTS VZ_LAYER_PROBES VZ_LAYER_CONTROLS)
  string(REPLACE "|" ";" parts "${entry}")
  list(GET parts 0 lib)
  list(GET parts 1 header)
  math(EXPR _n "${_n} + 1")
  set(probe vz_layer_probe_${_n})
  file(WRITE ${_probe_dir}/${probe}.cpp "#include \"${header}\"\n")
  add_library(${probe} OBJECT EXCLUDE_FROM_ALL ${_probe_dir}/${probe}.cpp)
  # The library's include roots and settings, without making the probe depend on building it.
  target_include_directories(${probe} PRIVATE
    $<TARGET_PROPERTY:${lib},INCLUDE_DIRECTORIES>)
  target_compile_definitions(${probe} PRIVATE $<TARGET_PROPERTY:${lib},COMPILE_DEFINITIONS>)
  string(REGEX REPLACE "[/.]" "_" tag "${header}")
  if(entry IN_LIST VZ_LAYER_CONTROLS)
    set(name Layers.${lib}_builds_on_${tag})
  else()
    set(name Layers.${lib}_cannot_include_${tag})
  endif()
  add_test(NAME ${name} COMMAND ${CMAKE_COMMAND} --build ${CMAKE_BINARY_DIR} --target ${probe})
  # The probes share the build tree's make files: one at a time.
  set_tests_properties(${name} PROPERTIES RESOURCE_LOCK vz_layer_probes TIMEOUT 120)
  if(NOT entry IN_LIST VZ_LAYER_CONTROLS)
    set_tests_properties(${name} PROPERTIES PASS_REGULAR_EXPRESSION "${header}: No such file or directory")
  endif()
endforeach()

# No source climbs out of its folder by a quoted "../" include.
add_test(NAME Layers.no_quoted_include_climbs_out_of_its_folder
         COMMAND ${CMAKE_COMMAND} -DSRC=${CMAKE_SOURCE_DIR}/src -P ${CMAKE_CURRENT_LIST_DIR}/RelativeIncludes.cmake)
