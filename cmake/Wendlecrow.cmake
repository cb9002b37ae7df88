# Shared build settings and the two helpers every package uses.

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
  target_compile_options(${target} PRIVATE ${WENDLECROW_WARNINGS})
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60
                       PROPERTIES ENVIRONMENT "PACKSPLIT_LOG=off")
endfunction()
