# The Debian package (./dev package, with CPack): everything `cmake --install` installs, under
# /usr, in one package named orvessa, with its Debian dependencies. The shared libraries'
# dependencies are found by dpkg-shlibdeps; the Python module's interpreter and numpy, which
# no ELF file names, are declared here.
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE
  DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT doc)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT doc)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME orvessa)
set(CPACK_PACKAGE_VENDOR "Orvessa")
set(CPACK_PACKAGE_CONTACT "Orvessa developers <orvessa@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION
  "Orvessa publishes a depth camera's body tracking as a live 164-channel sample stream
through navo, its sample-streaming library. The package holds the program with its
simulated and replay sensor runtimes, the navo command (list, show, echo, hz, view,
record, info, export, play), the navo library with its C and C++ headers, CMake package
and pkg-config file, the Python package navo, the Octave package, and the documentation.")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The package's own shared libraries get a shlibs file and the ldconfig trigger.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
if(NAVO_BUILD_PYTHON)
  # The extension is built for this interpreter's minor version.
  execute_process(COMMAND ${Python_EXECUTABLE} -c
      "import sys; print(f'{sys.version_info[0]}.{sys.version_info[1]} {sys.version_info[0]}.{sys.version_info[1] + 1}')"
    OUTPUT_VARIABLE python_versions OUTPUT_STRIP_TRAILING_WHITESPACE)
  separate_arguments(python_versions)
  list(GET python_versions 0 python_now)
  list(GET python_versions 1 python_next)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "python3 (>= ${python_now}~), python3 (<< ${python_next}), python3-numpy")
  set(CPACK_DEBIAN_PACKAGE_SUGGESTS "python3-pandas")
endif()
if(NAVO_BUILD_OCTAVE)
  # The MEX file is for the Octave it was built with; it does not link Octave's libraries.
  execute_process(COMMAND ${NAVO_MKOCTFILE} --version
    ERROR_VARIABLE octave_version OUTPUT_VARIABLE octave_version_out)
  string(REGEX MATCH "([0-9]+)\\.([0-9]+)" octave_version "${octave_version}${octave_version_out}")
  math(EXPR octave_next "${CMAKE_MATCH_2} + 1")
  list(APPEND CPACK_DEBIAN_PACKAGE_SUGGESTS
    "octave (>= ${CMAKE_MATCH_1}.${CMAKE_MATCH_2}~), octave (<< ${CMAKE_MATCH_1}.${octave_next})")
  list(JOIN CPACK_DEBIAN_PACKAGE_SUGGESTS ", " CPACK_DEBIAN_PACKAGE_SUGGESTS)
endif()
# Stripped: the debug information stays in the build.
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
include(CPack)
