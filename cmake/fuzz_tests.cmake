# Each fuzz target of the fuzzing tree runs for a bounded time as a test,
# seeded with its package's test files.
if(NOT VANTOR_FUZZ_DIR)
  return()
endif()
set(VANTOR_FUZZ_SECONDS 20 CACHE STRING "Seconds each fuzz target runs in the tests")
file(GLOB fuzz_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/internal/*/*_fuzz.cpp)
foreach(source ${fuzz_sources})
  get_filename_component(fuzz_name ${source} NAME_WE)
  get_filename_component(package_dir ${source} DIRECTORY)
  get_filename_component(package ${package_dir} NAME)
  add_test(NAME fuzz.${fuzz_name}
    COMMAND ${PROJECT_SOURCE_DIR}/scripts/run-fuzzer
            ${VANTOR_FUZZ_DIR}/internal/${package}/${fuzz_name} ${package_dir}/testdata ${VANTOR_FUZZ_SECONDS})
  # Two slots of ctest's parallel count: many tests wait on others, so the
  # suite runs two per core, while a fuzz target keeps a core to itself.
  set_tests_properties(fuzz.${fuzz_name} PROPERTIES LABELS fuzz TIMEOUT 300 PROCESSORS 2)
endforeach()
