# Installs headers, the library, a CMake package (find_package(navo CONFIG)) and navo.pc.
# The shared library itself is the install component "runtime", which the Python package
# built by pip takes along (python/setup.py); the rest is for building against navo.
include(CMakePackageConfigHelpers)

install(TARGETS navo EXPORT navoTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY include/navo DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT navoTargets NAMESPACE navo:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/navo)

configure_package_config_file(navoConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/navoConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/navo)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/navoConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/navoConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/navoConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/navo)

# The prefix as seen from the .pc file's folder, however deep the library folder is
# (lib/x86_64-linux-gnu/pkgconfig under /usr).
cmake_path(RELATIVE_PATH CMAKE_INSTALL_PREFIX BASE_DIRECTORY ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig
  OUTPUT_VARIABLE pc_to_prefix)
string(REGEX REPLACE "/$" "" pc_to_prefix "${pc_to_prefix}")
configure_file(navo.pc.in ${CMAKE_CURRENT_BINARY_DIR}/navo.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/navo.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
