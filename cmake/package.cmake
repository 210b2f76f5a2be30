# vantor_package(NAME [DEPS targets...] [TEST_DEPS targets...] [PCH headers...]
#                [TEST_PCH headers...] [FUZZ_SOURCES files...])
# One library per folder under internal/: every .cpp that is not a test is part of
# the library; every *_test.cpp goes into one test binary for the package.
# Sources are globbed so that new files in a package need no edit here.
#
# Headers that most files parse are precompiled once per target: the standard
# library and the JSON codec for a library, and besides those GoogleTest and
# the shared test helpers for a test binary; PCH adds a package's own headers
# that most of its library files include, and TEST_PCH its test helpers that
# most of its tests include.
#
# FUZZ_SOURCES names the only sources the package's fuzz targets reach: the
# sanitizer tree then compiles those instead of the whole package.
set(VANTOR_LIBRARY_PCH
  <algorithm> <chrono> <cstdint> <filesystem> <functional> <map> <memory> <mutex>
  <optional> <string> <string_view> <thread> <utility> <vector>
  "${PROJECT_SOURCE_DIR}/internal/base/error.h" "${PROJECT_SOURCE_DIR}/internal/base/json.h")
# Test code is glue around the libraries it tests, which keep their own
# optimisation: -O1 compiles it a quarter faster than -O2.
set(VANTOR_TEST_OPTIONS -O1)
# A test binary compiles its files in batches of eight, so what they share is
# compiled once a batch: a helper in a test file's unnamed namespace needs a
# name no other test file of its package uses (shared helpers go into the
# package's <name>_testing.h).
option(VANTOR_UNITY_TESTS "Compile each test binary's files in batches" ON)
set(VANTOR_TEST_BATCHES UNITY_BUILD ${VANTOR_UNITY_TESTS} UNITY_BUILD_BATCH_SIZE 8)
set(VANTOR_TEST_PCH ${VANTOR_LIBRARY_PCH} <gmock/gmock.h> <gtest/gtest.h>
  "${PROJECT_SOURCE_DIR}/internal/base/testing/status_matchers.h"
  "${PROJECT_SOURCE_DIR}/internal/base/testing/temp_dir.h"
  "${PROJECT_SOURCE_DIR}/internal/base/testing/tools.h")

function(vantor_package name)
  cmake_parse_arguments(PKG "" "" "DEPS;TEST_DEPS;PCH;TEST_PCH;FUZZ_SOURCES" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  file(GLOB fuzzers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_fuzz.cpp)
  file(GLOB benches CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_bench.cpp)
  list(REMOVE_ITEM srcs ${tests} ${fuzzers} ${benches} "")
  if(VANTOR_FUZZ AND PKG_FUZZ_SOURCES)
    list(TRANSFORM PKG_FUZZ_SOURCES PREPEND "${CMAKE_CURRENT_SOURCE_DIR}/" OUTPUT_VARIABLE srcs)
  endif()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${PKG_DEPS})
  if(VANTOR_FUZZ)
    target_precompile_headers(${name} PRIVATE ${VANTOR_LIBRARY_PCH})
    # The fuzzing build makes only the fuzz targets, one program each.
    foreach(fuzzer ${fuzzers})
      get_filename_component(fuzz_name ${fuzzer} NAME_WE)
      add_executable(${fuzz_name} ${fuzzer})
      target_link_libraries(${fuzz_name} PRIVATE ${name})
      target_link_options(${fuzz_name} PRIVATE -fsanitize=fuzzer)
      add_dependencies(fuzzers ${fuzz_name})
    endforeach()
    return()
  endif()
  # Only here: the sanitizer tree compiles few of a package's files, so its own
  # headers would cost more to precompile there than they save.
  list(TRANSFORM PKG_PCH PREPEND "${PROJECT_SOURCE_DIR}/")
  target_precompile_headers(${name} PRIVATE ${VANTOR_LIBRARY_PCH} ${PKG_PCH})
  if(tests)
    add_executable(${name}_test ${tests})
    target_link_libraries(${name}_test PRIVATE ${name} ${PKG_TEST_DEPS} GTest::gmock GTest::gtest_main)
    list(TRANSFORM PKG_TEST_PCH PREPEND "${PROJECT_SOURCE_DIR}/")
    target_precompile_headers(${name}_test PRIVATE ${VANTOR_TEST_PCH} ${PKG_TEST_PCH})
    target_compile_options(${name}_test PRIVATE ${VANTOR_TEST_OPTIONS})
    set_target_properties(${name}_test PROPERTIES ${VANTOR_TEST_BATCHES})
    target_compile_definitions(${name}_test PRIVATE
      TESTDATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/testdata"
      SHARED_TESTDATA_DIR="${PROJECT_SOURCE_DIR}/../shared/testdata")
    gtest_discover_tests(${name}_test
      WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
      DISCOVERY_TIMEOUT 60
      PROPERTIES LABELS ${name} TIMEOUT 600)
  endif()
  if(VANTOR_BENCH AND benches)
    add_executable(${name}_bench ${benches})
    # A benchmark file without its own main gets the library's.
    target_link_libraries(${name}_bench PRIVATE ${name} benchmark::benchmark_main)
    target_compile_definitions(${name}_bench PRIVATE TESTDATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/testdata")
  endif()
endfunction()
