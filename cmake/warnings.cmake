# navo_warnings: linked PRIVATE into every target of the project.
add_library(navo_warnings INTERFACE)
target_compile_options(navo_warnings INTERFACE
  $<$<COMPILE_LANG_AND_ID:CXX,GNU,Clang>:-Wall -Wextra -Wpedantic -Wshadow -Wconversion
    -Wno-sign-conversion -Wnon-virtual-dtor -Wold-style-cast -Wcast-align -Woverloaded-virtual
    -Wnull-dereference -Wdouble-promotion -Wformat=2 -Wimplicit-fallthrough>
  $<$<COMPILE_LANG_AND_ID:C,GNU,Clang>:-Wall -Wextra -Wpedantic -Wshadow -Wconversion>)
if(NAVO_WARNINGS_AS_ERRORS)
  target_compile_options(navo_warnings INTERFACE -Werror)
endif()
