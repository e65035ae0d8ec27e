# Installs the library as a package others find with find_package(Kiln CONFIG)
# or pkg-config (kiln.pc).
include(CMakePackageConfigHelpers)

install(TARGETS Kiln EXPORT KilnTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kiln)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/h/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kiln
  FILES_MATCHING PATTERN "*.h")
install(EXPORT KilnTargets NAMESPACE Kiln:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Kiln)

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/KilnConfig.cmake.in
  ${PROJECT_BINARY_DIR}/KilnConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Kiln)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/KilnConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/KilnConfig.cmake ${PROJECT_BINARY_DIR}/KilnConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Kiln)

# pkg-config: the libraries Kiln needs, as -l flags.
set(KILN_PC_LIBS "")
foreach(lib IN LISTS KILN_LINK_LIBS)
  if(lib STREQUAL "Threads::Threads")
    string(APPEND KILN_PC_LIBS " -pthread")
  elseif(lib STREQUAL "ZLIB::ZLIB")
    string(APPEND KILN_PC_LIBS " -lz")
  elseif(lib STREQUAL "BZip2::BZip2")
    string(APPEND KILN_PC_LIBS " -lbz2")
  elseif(lib MATCHES "^-l" OR lib MATCHES "^-")
    string(APPEND KILN_PC_LIBS " ${lib}")
  elseif(NOT lib MATCHES "::")
    string(APPEND KILN_PC_LIBS " -l${lib}")
  endif()
endforeach()
# The prefix is found relative to the .pc file, so the package can move.
file(RELATIVE_PATH KILN_PC_TO_PREFIX "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
configure_file(${PROJECT_SOURCE_DIR}/cmake/kiln.pc.in ${PROJECT_BINARY_DIR}/kiln.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/kiln.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
