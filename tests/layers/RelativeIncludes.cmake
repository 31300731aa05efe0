# Run as a script (cmake -DSRC=<src folder> -P): fails when a source under SRC includes a
# header by a quoted path that climbs out of its folder ("../"). Such an include compiles
# whatever the library's include roots are, so it would carry a header across a layer
# that the probes guard.
file(GLOB_RECURSE _files ${SRC}/*.cpp ${SRC}/*.h)
set(_found "")
foreach(f IN LISTS _files)
  file(STRINGS ${f} _lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"]*\\.\\./")
  foreach(l IN LISTS _lines)
    file(RELATIVE_PATH _rel ${SRC} ${f})
    string(APPEND _found "  ${_rel}: ${l}\n")
  endforeach()
endforeach()
if(_found)
  message(FATAL_ERROR "quoted includes that climb out of their folder:\n${_found}")
endif()
list(LENGTH _files _n)
message(STATUS "${_n} sources, no quoted include climbs out of its folder")
