# Shared build settings and the two helpers every package uses.

# ccache, when installed (scripts/setup.sh installs it), keeps compiled objects between builds and
# between clones: paths under the source directory are hashed relative to it, and the directory
# the compiler runs in is not hashed, so a fresh clone elsewhere reuses the objects of an earlier
# one. Precompiled headers are cached too (the sloppiness they need: their macro checks and time
# stamps are the compiler's, not ccache's). WENDLECROW_CCACHE=OFF builds without it.
option(WENDLECROW_CCACHE "Compile through ccache when it is installed" ON)
find_program(WENDLECROW_CCACHE_PROGRAM ccache)
if(WENDLECROW_CCACHE AND WENDLECROW_CCACHE_PROGRAM)
  set(launcher ${CMAKE_COMMAND} -E env CCACHE_BASEDIR=${PROJECT_SOURCE_DIR} CCACHE_NOHASHDIR=1
      CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
      ${WENDLECROW_CCACHE_PROGRAM})
  set(CMAKE_C_COMPILER_LAUNCHER ${launcher})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${launcher})
endif()

set(WENDLECROW_WARNINGS -Wall -Wextra -Wpedantic -Wshadow)
if(WENDLECROW_WERROR)
  list(APPEND WENDLECROW_WARNINGS -Werror)
endif()

if(WENDLECROW_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(WENDLECROW_FUZZ)
  add_compile_options(-fsanitize=address,undefined,fuzzer-no-link -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# Test code is compiled with less optimisation than the code it tests: the libraries the tests
# link keep the build's level (-O2, or -O1 under the sanitizers), while the test files themselves,
# whose run time is spent in those libraries and in child processes, compile at -Og, a fifth to a
# half faster. A plain debug build keeps its -O0.
set(WENDLECROW_TEST_OPTIONS -Og)
if(CMAKE_BUILD_TYPE STREQUAL "Debug" AND NOT WENDLECROW_SANITIZE AND NOT CMAKE_CXX_FLAGS MATCHES "sanitize")
  set(WENDLECROW_TEST_OPTIONS)
endif()

# Precompiled headers: the standard and third-party headers nearly every file includes are parsed
# once per build, not once per file. One header serves the product code (libraries, executables,
# test support), one the test executables (the same plus GoogleTest, GoogleMock and JSON); every
# target of a kind reuses the first one's, which its flags match. A header that a precompiled
# header could not serve is a warning (-Winvalid-pch), so an error under -Werror, never a silent
# slow build. WENDLECROW_PCH=OFF builds without them, as the fuzz preset does (clang refuses a
# precompiled header whose macro definitions differ from the file's).
set(WENDLECROW_PCH_HEADERS
  <algorithm> <array> <cstdint> <cstring> <filesystem> <functional> <map> <memory> <optional>
  <set> <span> <string> <string_view> <unordered_map> <utility> <vector> <fmt/format.h>)
set(WENDLECROW_TEST_PCH_HEADERS ${WENDLECROW_PCH_HEADERS} <gtest/gtest.h> <gmock/gmock.h>
  <nlohmann/json.hpp>)
if(WENDLECROW_PCH)
  list(APPEND WENDLECROW_WARNINGS -Winvalid-pch)
  # ccache hands the compiler preprocessed text; this keeps the precompiled header's use in it.
  if(CMAKE_CXX_COMPILER_LAUNCHER)
    add_compile_options(-fpch-preprocess)
  endif()
endif()

# wendlecrow_precompile(<target> <kind>): gives <target> the precompiled header of <kind>
# (PRODUCT or TEST), made by the first target of that kind and reused by the others.
function(wendlecrow_precompile target kind)
  if(NOT WENDLECROW_PCH)
    return()
  endif()
  get_property(owner GLOBAL PROPERTY WENDLECROW_PCH_OWNER_${kind})
  if(owner)
    target_precompile_headers(${target} REUSE_FROM ${owner})
  elseif(kind STREQUAL "TEST")
    target_precompile_headers(${target} PRIVATE ${WENDLECROW_TEST_PCH_HEADERS})
    set_property(GLOBAL PROPERTY WENDLECROW_PCH_OWNER_${kind} ${target})
  else()
    target_precompile_headers(${target} PRIVATE ${WENDLECROW_PCH_HEADERS})
    set_property(GLOBAL PROPERTY WENDLECROW_PCH_OWNER_${kind} ${target})
  endif()
endfunction()

# Test executables compile their files in batches of six (a unity build): GoogleTest's, fmt's and
# JSON's templates are then instantiated and optimised once per batch instead of once per file,
# which more than halves the tests' compile time. So file-local names (anonymous namespaces) must
# differ between the test files of one executable; helpers that several files want belong in a
# header of the tests or in testing/. WENDLECROW_UNITY=OFF compiles file by file.
# wendlecrow_test_target(<target>): the settings every test executable shares.
function(wendlecrow_test_target target)
  target_compile_options(${target} PRIVATE ${WENDLECROW_WARNINGS} ${WENDLECROW_TEST_OPTIONS})
  wendlecrow_precompile(${target} TEST)
  if(WENDLECROW_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 6)
  endif()
endfunction()

# wendlecrow_package(<target> DEPS <deps...>)
# A package is a static library built from src/**.cpp with public headers in include/,
# and a test executable built from tests/*_test.cpp when tests are enabled.
function(wendlecrow_package target)
  cmake_parse_arguments(PKG "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  target_link_libraries(${target} PUBLIC ${PKG_DEPS})
  target_compile_options(${target} PRIVATE ${WENDLECROW_WARNINGS})
  wendlecrow_precompile(${target} PRODUCT)
  wendlecrow_tests(${target}_tests DEPS ${target} ${PKG_TEST_DEPS})
endfunction()

# wendlecrow_tests(<target> DEPS <deps...>): one GoogleTest executable from tests/*_test.cpp.
function(wendlecrow_tests target)
  if(NOT WENDLECROW_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "DEPS" ${ARGN})
  file(GLOB test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  if(NOT test_sources)
    return()
  endif()
  add_executable(${target} ${test_sources})
  target_link_libraries(${target} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  wendlecrow_test_target(${target})
  # Each test is labelled with its package (common, dat, manifest, net, tools): `ctest -L net`.
  string(REGEX REPLACE "^wendlecrow-([a-z]+).*_tests$" "\\1" label ${target})
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60
                       PROPERTIES ENVIRONMENT "PACKSPLIT_LOG=off" LABELS ${label})
endfunction()
