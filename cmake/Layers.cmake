# The subsystems as libraries, one per folder, each naming only the layers below it:
#
#   shell  <-  backend  <-  voiceconfig  <-  inbound/net  <-  inbound  <-  app  <-  ui  <-  main
#   shell  <-  playback                                   <-  inbound
#
# (net needs only shell; it sits under inbound because inbound is built on it; the
# configuration knows nothing of the player: the tick, where the timetable meets the player,
# is the application's). A library
# exposes only its own folder's headers: its include root holds one link to that folder, so
# a source of a lower layer that includes a higher layer's header does not compile
# (tests/layers checks that on every build). VZ_ROOT is the source tree.

# vz_layer(<library> <folder under src> <sources...> LINKS <lower libraries and packages...>)
function(vz_layer name folder)
  cmake_parse_arguments(L "" "" "SOURCES;LINKS" ${ARGN})
  set(root ${CMAKE_BINARY_DIR}/layers/${name})
  get_filename_component(parent ${root}/${folder} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  if(NOT EXISTS ${root}/${folder})
    file(CREATE_LINK ${VZ_ROOT}/src/${folder} ${root}/${folder} SYMBOLIC)
  endif()
  add_library(${name} STATIC ${L_SOURCES})
  target_include_directories(${name} PUBLIC ${root})
  target_link_libraries(${name} PUBLIC ${L_LINKS})
endfunction()

function(vz_layer_sources out)
  set(srcs)
  foreach(dir ${ARGN})
    file(GLOB found CONFIGURE_DEPENDS ${VZ_ROOT}/src/${dir})
    list(APPEND srcs ${found})
  endforeach()
  set(${out} ${srcs} PARENT_SCOPE)
endfunction()

vz_layer_sources(VZ_SHELL_SRCS shell/*/*.cpp)
vz_layer(vz_shell shell SOURCES ${VZ_SHELL_SRCS}
  LINKS spdlog::spdlog_header_only fmt::fmt JsonCpp::JsonCpp Threads::Threads Boost::headers)
target_compile_definitions(vz_shell PUBLIC SPDLOG_COMPILED_LIB)

vz_layer_sources(VZ_BACKEND_SRCS backend/*.cpp)
vz_layer(vz_backend backend SOURCES ${VZ_BACKEND_SRCS} LINKS vz_shell vz_cryptopp)

vz_layer_sources(VZ_PLAYBACK_SRCS playback/*.cpp)
vz_layer(vz_playback playback SOURCES ${VZ_PLAYBACK_SRCS} LINKS vz_shell vz_sdl_mixer)

vz_layer_sources(VZ_VOICECONFIG_SRCS voiceconfig/*.cpp)
vz_layer(vz_voiceconfig voiceconfig SOURCES ${VZ_VOICECONFIG_SRCS} LINKS vz_backend vz_shell)

vz_layer_sources(VZ_NET_SRCS inbound/net/*.cpp)
vz_layer(vz_net inbound/net SOURCES ${VZ_NET_SRCS} LINKS vz_shell)

vz_layer_sources(VZ_INBOUND_SRCS inbound/*.cpp)
vz_layer(vz_inbound inbound SOURCES ${VZ_INBOUND_SRCS} LINKS vz_net vz_voiceconfig vz_backend vz_playback vz_shell)

# Every subsystem below the application object, for the tools and the tests.
add_library(vz_core INTERFACE)
target_link_libraries(vz_core INTERFACE vz_inbound vz_net vz_voiceconfig vz_backend vz_playback vz_shell)
