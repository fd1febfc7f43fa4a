# The test programs and their support library. A target's sources are compiled a few at a time,
# each group as one unit (cmake/unity_units.cmake). All of them use one precompiled header (the
# test support library's: every layer's, with GoogleTest). A test source's names outside its tests
# (in its anonymous namespace too) must differ from those of the other sources of its program.
# QUILLMERE_UNITY_TESTS=OFF compiles each source as its own unit, as a source must also build.

option(QUILLMERE_UNITY_TESTS "Compile the test sources a few to a unit (a unity build)" ON)
set(QUILLMERE_UNITY_TESTS_BATCH 8 CACHE STRING "At most how many test sources one unit holds")

# quillmere_test_sources(<name> <out_var> <source>...): what target <name> is built from: the
# sources as they are, or their units and, for editors, the sources themselves (compiled only
# through their unit).
function(quillmere_test_sources name out_var)
  if(QUILLMERE_UNITY_TESTS)
    quillmere_unit_sources(${name} ${QUILLMERE_UNITY_TESTS_BATCH} ${CMAKE_BINARY_DIR}/test_units
                           cmake/test_programs.cmake sources ${ARGN})
    set(${out_var} ${sources} PARENT_SCOPE)
  else()
    set(${out_var} ${ARGN} PARENT_SCOPE)
  endif()
endfunction()

# quillmere_test_program(<name> <source>... [TIMEOUT <seconds>] [LABELS <label>...]): a test
# program over the test support library and GoogleTest's main, each of its tests failed after
# TIMEOUT seconds (300 unless told). ctest lists its tests when it runs them (not the build:
# listing runs the program, which under the sanitizers costs a start of the whole program each
# time it is linked); the limits are generous, so that only a program that hangs fails.
function(quillmere_test_program name)
  cmake_parse_arguments(PARSE_ARGV 1 QT "" "TIMEOUT" "LABELS")
  quillmere_test_sources(${name} sources ${QT_UNPARSED_ARGUMENTS})
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE quillmere_test_support GTest::gtest_main)
  target_precompile_headers(${name} REUSE_FROM quillmere_test_support)
  add_dependencies(${name} quillmere_headless)
  if(NOT QT_TIMEOUT)
    set(QT_TIMEOUT 300)
  endif()
  set(properties TIMEOUT ${QT_TIMEOUT})
  if(QT_LABELS)
    list(APPEND properties LABELS ${QT_LABELS})
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 600 PROPERTIES ${properties})
endfunction()
