# navo_add_test(name SOURCES... [LIBS...] [TIMEOUT seconds] [LABELS ...])
# One GoogleTest executable per component, registered with CTest as one entry per test case.
find_package(GTest CONFIG REQUIRED)
include(GoogleTest)

function(navo_add_test name)
  cmake_parse_arguments(arg "" "TIMEOUT" "SOURCES;LIBS;LABELS;ENVIRONMENT" ${ARGN})
  if(NOT arg_TIMEOUT)
    set(arg_TIMEOUT 120)
  endif()
  add_executable(${name} ${arg_SOURCES})
  # A white-box suite (LIBS navo_internal) takes the library's objects instead of the shared
  # library; every other suite links navo::navo. Never both: the library's state exists once.
  set(navo navo::navo)
  if(navo_internal IN_LIST arg_LIBS)
    set(navo "")
  endif()
  target_link_libraries(${name} PRIVATE navo_test_support GTest::gtest_main GTest::gmock ${arg_LIBS} ${navo}
    navo_warnings)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tests)
  set(properties TIMEOUT ${arg_TIMEOUT})
  if(arg_LABELS)
    list(APPEND properties LABELS "${arg_LABELS}")
  endif()
  if(arg_ENVIRONMENT)
    list(APPEND properties ENVIRONMENT "${arg_ENVIRONMENT}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${properties})
endfunction()
