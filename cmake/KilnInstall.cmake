# Installs the library as a package others find with find_package(Kiln CONFIG)
# or pkg-config (kiln.pc), the programs that ship with it, its documentation
# and its licence.
include(CMakePackageConfigHelpers)

install(TARGETS Kiln EXPORT KilnTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kiln)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/h/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kiln
  FILES_MATCHING PATTERN "*.h")
# The sound-device interface that programs implement or register.
install(FILES ${PROJECT_SOURCE_DIR}/Source/Platform/KPlatSound.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kiln)
install(EXPORT KilnTargets NAMESPACE Kiln:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Kiln)

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/KilnConfig.cmake.in
  ${PROJECT_BINARY_DIR}/KilnConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Kiln)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/KilnConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/KilnConfig.cmake ${PROJECT_BINARY_DIR}/KilnConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Kiln)

# pkg-config: the libraries Kiln needs, as -l flags. Kiln is a static
# library only, so they go into Libs: a build that asks the ordinary way
# (without --static, as meson and autotools do) must link too.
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

# The programs: every executable that ZevError/ and the folders of tools/
# define, so a new tool is installed by being there. A helper that does not
# ship sets the target property KILN_NOT_SHIPPED.
function(kiln_collect_programs dir out)
  set(found "")
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    get_target_property(skip ${target} KILN_NOT_SHIPPED)
    if(type STREQUAL "EXECUTABLE" AND NOT skip)
      list(APPEND found ${target})
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    kiln_collect_programs(${subdir} more)
    list(APPEND found ${more})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

if(KILN_BUILD_APPS)
  kiln_collect_programs(${PROJECT_SOURCE_DIR}/tools kiln_tools)
  set(kiln_app "")
  if(TARGET ZevError)
    kiln_collect_programs(${PROJECT_SOURCE_DIR}/ZevError kiln_app)
  endif()
  install(TARGETS ${kiln_tools} ${kiln_app} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENCE DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR} FILES_MATCHING PATTERN "*.md")
