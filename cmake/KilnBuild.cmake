# Shared build settings and the helpers every module, test, benchmark and fuzz
# target uses, so that each folder's CMakeLists stays a few lines long.

# The platform layer's backend: Source/Platform/${KILN_PLATFORM}/. A module
# names its platform files through it; the Windows file of a pair has the
# same name as the Linux one.
if(WIN32)
  set(KILN_PLATFORM win32)
else()
  set(KILN_PLATFORM posix)
endif()

add_library(kiln_flags INTERFACE)
target_compile_options(kiln_flags INTERFACE
  -Wall -Wextra -Wpedantic
  $<$<BOOL:${KILN_WERROR}>:-Werror>
  # The manual stack trace of the error logs follows saved frame pointers,
  # and the debug-help backend (libdw) finds an address's source line through
  # the address ranges, which Clang writes only on request.
  -fno-omit-frame-pointer
  $<$<CXX_COMPILER_ID:Clang>:-gdwarf-aranges>)
# GCC 12's optimiser reports -Wrestrict on libstdc++'s own string copies
# (std::string assign and replace inlined into ordinary code), where no
# overlap can happen; GCC 13 no longer does. It is off for GCC 12 only.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(kiln_flags INTERFACE -Wno-restrict)
endif()
if(KILN_SANITIZE STREQUAL "address")
  target_compile_options(kiln_flags INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(kiln_flags INTERFACE -fsanitize=address,undefined)
elseif(KILN_SANITIZE STREQUAL "thread")
  target_compile_options(kiln_flags INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(kiln_flags INTERFACE -fsanitize=thread)
endif()

# Windows 7 and later, and windows.h without its rarely used parts and
# without the min and max macros that clash with the standard library.
# Debug information as DWARF 4, the version Wine's dbghelp reads, so that
# stack traces under Wine name functions and lines.
if(WIN32)
  target_compile_definitions(kiln_flags INTERFACE _WIN32_WINNT=0x0601 WIN32_LEAN_AND_MEAN NOMINMAX)
  target_compile_options(kiln_flags INTERFACE $<$<CONFIG:Debug,RelWithDebInfo>:-gdwarf-4>)
endif()

# A cross build runs its programs (the tests, the test discovery) through
# Wine, with a prefix of its own in the build tree.
# kiln_wine_arch is the Wine loader's name for this build's bitness.
if(WIN32)
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(kiln_wine_arch win64)
  else()
    set(kiln_wine_arch win32)
  endif()
endif()
if(CMAKE_CROSSCOMPILING AND WIN32)
  set(CMAKE_CROSSCOMPILING_EMULATOR
    "${PROJECT_SOURCE_DIR}/scripts/wine-run;--arch;${kiln_wine_arch};--prefix;${PROJECT_BINARY_DIR}/wine-prefix")
endif()

# GoogleTest: Debian's build on Linux; in a cross build, its sources built
# with the cross toolchain, under the same target names.
if(KILN_BUILD_TESTS AND CMAKE_CROSSCOMPILING)
  set(KILN_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources built in a cross build")
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(${KILN_GTEST_SOURCE_DIR} ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  if(NOT TARGET GTest::gmock)
    add_library(GTest::gmock ALIAS gmock)
  endif()
endif()

# With fuzz targets in the build, the library itself carries the coverage
# instrumentation, so libFuzzer sees into the modules and not only the target.
if(KILN_BUILD_FUZZ)
  target_compile_options(kiln_flags INTERFACE -fsanitize=fuzzer-no-link)
endif()

# Public headers and the library's private include folders.
add_library(kiln_headers INTERFACE)
target_include_directories(kiln_headers INTERFACE
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/h>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/kiln>)
add_library(kiln_private INTERFACE)
target_include_directories(kiln_private INTERFACE
  ${PROJECT_SOURCE_DIR}/Source ${PROJECT_SOURCE_DIR}/Source/Platform)

set_property(GLOBAL PROPERTY KILN_MODULES "")
set(KILN_FUZZ_SECONDS 10 CACHE STRING "Seconds each fuzz target runs under CTest")

# kiln_module(<name> SOURCES <files...> [DEPS <modules...>] [LIBS <libraries...>])
# Compiles one library module once, as an object library, and offers it twice:
# as the static library kiln_<name> that tests link (pulling in only the
# modules it depends on), and as part of the one installed library Kiln.
function(kiln_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS;LIBS" ${ARGN})
  add_library(kiln_obj_${name} OBJECT ${M_SOURCES})
  target_link_libraries(kiln_obj_${name} PUBLIC kiln_headers kiln_flags PRIVATE kiln_private ${M_LIBS})
  foreach(dep IN LISTS M_DEPS)
    target_link_libraries(kiln_obj_${name} PRIVATE kiln_obj_${dep})
  endforeach()
  add_library(kiln_${name} STATIC $<TARGET_OBJECTS:kiln_obj_${name}>)
  target_link_libraries(kiln_${name} PUBLIC kiln_headers kiln_flags ${M_LIBS})
  foreach(dep IN LISTS M_DEPS)
    target_link_libraries(kiln_${name} PUBLIC kiln_${dep})
  endforeach()
  set_property(GLOBAL APPEND PROPERTY KILN_MODULES ${name})
  set_property(GLOBAL APPEND PROPERTY KILN_MODULE_LIBS ${M_LIBS})
endfunction()

# kiln_test(<name> SOURCES <files...> LIBS <libraries...> [LABELS <labels...>] [TIMEOUT <s>])
# One GoogleTest executable, registered with CTest test by test.
function(kiln_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT TARGET GTest::gtest)
    find_package(GTest REQUIRED)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} kiln_private GTest::gtest GTest::gtest_main GTest::gmock)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  include(GoogleTest)
  if(NOT T_LABELS)
    set(T_LABELS ${name})
  endif()
  # A cross build lists the tests when CTest starts, not at build time, so
  # building never needs Wine.
  if(CMAKE_CROSSCOMPILING)
    set(discovery_mode PRE_TEST)
  else()
    set(discovery_mode POST_BUILD)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    DISCOVERY_MODE ${discovery_mode}
    PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}")
  # Where a test finds its fixtures and the programs the build made.
  target_compile_definitions(${name} PRIVATE
    KILN_TEST_SOURCE_DIR="${PROJECT_SOURCE_DIR}" KILN_TEST_BINARY_DIR="${PROJECT_BINARY_DIR}")
endfunction()

# kiln_bench(<name> SOURCES <files...> LIBS <libraries...>)
function(kiln_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} kiln_private)
  if(NOT TARGET bench)
    add_custom_target(bench)
  endif()
  add_dependencies(bench ${name})
endfunction()

# kiln_fuzz(<name> SOURCES <files...> LIBS <libraries...> [CORPUS <folder>] [DICT <file>])
# A libFuzzer target. CTest runs it over its seed corpus and then for a few
# seconds of fresh inputs, so every CI run exercises every decoder.
function(kiln_fuzz name)
  cmake_parse_arguments(F "" "CORPUS;DICT" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS} kiln_private)
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  # New inputs go to a scratch folder in the build tree (the first corpus
  # folder); the committed seeds are only read.
  set(scratch ${CMAKE_CURRENT_BINARY_DIR}/corpus-${name})
  file(MAKE_DIRECTORY ${scratch})
  set(corpus_args ${scratch})
  if(F_DICT)
    list(PREPEND corpus_args -dict=${F_DICT})
  endif()
  if(F_CORPUS)
    list(APPEND corpus_args ${F_CORPUS})
  endif()
  if(KILN_BUILD_TESTS)
    add_test(NAME fuzz.${name}
      COMMAND ${name} -max_total_time=${KILN_FUZZ_SECONDS} -rss_limit_mb=2048 -timeout=20 ${corpus_args})
    set_tests_properties(fuzz.${name} PROPERTIES LABELS fuzz TIMEOUT 300)
  endif()
endfunction()
