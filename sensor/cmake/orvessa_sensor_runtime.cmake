# orvessa_sensor_runtime(target SOURCES ... [LIBS ...] [DIRECTORY dir])
# Builds a sensor runtime: a shared library named liborvessa_sensor.so.1 that exports its two
# entry points and nothing else, linked against the seam's header (orvessa::sensor).
# It lands in lib/ of the build tree, or lib/<dir>/ with DIRECTORY, so that runtimes sharing
# the soname stay apart. Used by this tree's runtimes and installed for runtimes built elsewhere.
function(orvessa_sensor_runtime target)
  cmake_parse_arguments(arg "" "DIRECTORY" "SOURCES;LIBS" ${ARGN})
  add_library(${target} SHARED ${arg_SOURCES})
  target_link_libraries(${target} PRIVATE orvessa::sensor ${arg_LIBS})
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME orvessa_sensor
    VERSION 1.0.0
    SOVERSION 1
    C_VISIBILITY_PRESET hidden
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/lib/${arg_DIRECTORY})
  target_link_options(${target} PRIVATE LINKER:--no-undefined)
endfunction()
