# Helpers that keep each folder one target with explicit dependencies.
#
#   corvesta_module(NAME corvesta_json SOURCES a.cpp b.cpp DEPENDS corvesta_foundations)
#       a static library of the core (shared in the sanitizer build); it
#       joins the corvesta_core link target.
#   corvesta_gtest(NAME json_test READER SOURCES reader_test.cpp DEPENDS corvesta_json)
#       a GoogleTest executable registered with ctest as one test; READER
#       marks a test of a reader of untrusted bytes (corvesta_reader_test);
#       COST and SANITIZED_COST seconds (corvesta_test_cost) order the
#       slowest tests first.
#   corvesta_gtest(NAME load_tests PARTS load_test a.cpp remap_test b.cpp c.cpp ...)
#       one executable of several ctest tests, each running the tests of
#       the sources listed after its name (SOURCES: sources of no part).

# The interpreter that forms the unity batches, once a target while CMake
# configures: the interpreter itself (sys.executable), not the launcher it
# was named by, since a version manager's shim (pyenv's) spends time
# choosing the interpreter on every call.
if(NOT CORVESTA_UNITY_PYTHON)
  if(Python_EXECUTABLE)
    set(_corvesta_python_launcher ${Python_EXECUTABLE})
  else()
    find_program(_corvesta_python_launcher NAMES python3 NO_CACHE)
  endif()
  if(_corvesta_python_launcher)
    execute_process(COMMAND ${_corvesta_python_launcher} -c "import sys; print(sys.executable)"
      OUTPUT_VARIABLE _corvesta_python OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _result)
    if(_result EQUAL 0 AND EXISTS "${_corvesta_python}")
      set(CORVESTA_UNITY_PYTHON ${_corvesta_python} CACHE FILEPATH "Python that forms the unity batches")
    endif()
  endif()
endif()

function(corvesta_module)
  cmake_parse_arguments(M "" "NAME" "SOURCES;DEPENDS;PUBLIC_DEPENDS" ${ARGN})
  # The sanitizer build links the core as shared libraries: linked statically,
  # each instrumented test executable would carry its own copy of the whole
  # core and the build would outgrow the disk of a small machine.
  if(CORVESTA_SANITIZE)
    add_library(${M_NAME} SHARED ${M_SOURCES})
  else()
    add_library(${M_NAME} STATIC ${M_SOURCES})
  endif()
  target_link_libraries(${M_NAME} PUBLIC corvesta_flags ${M_DEPENDS} ${M_PUBLIC_DEPENDS})
  set_property(GLOBAL APPEND PROPERTY CORVESTA_CORE_MODULES ${M_NAME})
  corvesta_unity_build(${M_NAME} ${M_SOURCES})
  if(M_NAME IN_LIST CORVESTA_CORE_PCH_MODULES)
    if(NOT M_NAME IN_LIST CORVESTA_LOAD_SIDE_O2_MODULES)
      target_compile_options(${M_NAME} PRIVATE ${CORVESTA_LOAD_SIDE_OPTIMIZATION})
    endif()
    if(CORVESTA_PRECOMPILED_HEADERS)
      corvesta_core_pch_owner()
      target_precompile_headers(${M_NAME} REUSE_FROM corvesta_core_pch)
    endif()
  endif()
endfunction()

# The standard library's, fmt's and the error record's headers, which every
# batch of the core parses, loaded precompiled by the modules that read,
# check, lower and assemble what is loaded. The modules that run per point
# (the lanes, their kernels and row variants, the JIT) parse them: a
# precompiled header changes the order of the compiler's declarations and
# so some of its inlining, register and stack-slot choices (the same
# operations on the same values), and their code stays as it is. The
# eager lowering stays out too: under a precompiled header
# GCC 12 inlines a std::string move there into a path where it reports a
# false out-of-bounds copy (-Warray-bounds, an error with -Werror).
# Only the standard, fmt and foundations headers go in, so a module
# still names every header of the core it uses (scripts/check_layers.py
# sees what it includes). The owner is a library of no code with the
# modules' own options (GCC uses a precompiled header only under the
# options it was made with: -Winvalid-pch, an error with -Werror).
set(CORVESTA_CORE_PCH_HEADERS
  <algorithm> <array> <bit> <cmath> <complex> <cstdint> <cstdlib> <cstring>
  <expected> <filesystem> <fstream> <functional> <limits> <map> <memory>
  <optional> <random> <set> <span> <sstream> <string> <string_view>
  <utility> <vector>
  <fmt/format.h>
  [["core/foundations/error.hpp"]])
set(CORVESTA_CORE_PCH_MODULES
  corvesta_json
  corvesta_recurrence_input
  corvesta_recurrence_template
  corvesta_recurrence_template_json
  corvesta_closure_proof
  corvesta_qelbin
  corvesta_direct_plan
  corvesta_direct_helicity_dispatch
  corvesta_artifact
  corvesta_recurrence_program
  corvesta_recurrence_construct
  corvesta_helicity_support
  corvesta_recurrence_relation
  corvesta_direct_lowering
  corvesta_physics
  corvesta_generic_plan
  corvesta_recurrence_manifest
  corvesta_kernel_pack
  corvesta_on_the_fly_persisted
  corvesta_manifest_records
  corvesta_validation
  corvesta_eager_v3_manifest
  corvesta_on_the_fly_manifest
  corvesta_eager_plan
  corvesta_recurrence_load
  corvesta_on_the_fly_load
  corvesta_on_the_fly_seed_builder
  corvesta_recurrence_bootstrap
  corvesta_on_the_fly_cache
  corvesta_runtime_load)
# The same modules compile at -O1 in the default build (the tests' build):
# their code runs once a load, not once a point, and -O1 compiles them
# faster. Floating point gives the same bits at every level (no
# contraction, no fast-math, and GCC reassociates no sums at any level),
# and the precompiled header made at -O2 serves them unchanged. The
# modules that run per point keep -O2, and
# the package's and the sanitizer build keep their own flags. A benchmark
# of a load-side module (bench/json) in the default build then measures
# -O1 code: configure with -DCORVESTA_LOAD_SIDE_OPTIMIZATION=-O2 to
# measure what the package ships. Five load-side modules stay at -O2: at -O1
# GCC 12's flow warnings report copies out of bounds in a std::string move
# and vector copies past the largest object there (-Warray-bounds,
# -Wstringop-overflow, -Wfree-nonheap-object), paths -O2's value ranges
# rule out; they stay errors everywhere else.
set(CORVESTA_LOAD_SIDE_O2_MODULES
  corvesta_qelbin
  corvesta_physics
  corvesta_recurrence_relation
  corvesta_eager_plan
  corvesta_on_the_fly_load)
set(_corvesta_load_side_optimization "")
if(CMAKE_BUILD_TYPE STREQUAL "CorvestaCheck" AND NOT CORVESTA_SANITIZE)
  set(_corvesta_load_side_optimization -O1)
endif()
set(CORVESTA_LOAD_SIDE_OPTIMIZATION "${_corvesta_load_side_optimization}" CACHE STRING
  "Optimisation option of the load-side modules (empty: the build type's)")
function(corvesta_core_pch_owner)
  if(TARGET corvesta_core_pch)
    return()
  endif()
  set(source ${PROJECT_BINARY_DIR}/corvesta_core_pch.cpp)
  if(NOT EXISTS ${source})
    file(WRITE ${source} "// Owns the core's precompiled header.\n")
  endif()
  add_library(corvesta_core_pch OBJECT ${source})
  target_link_libraries(corvesta_core_pch PRIVATE corvesta_flags fmt::fmt)
  target_precompile_headers(corvesta_core_pch PRIVATE ${CORVESTA_CORE_PCH_HEADERS})
endfunction()

# In the sanitizer build every module of the core loads the core's
# precompiled header, the lanes, kernels and JIT too: their code there is
# checked, not shipped or measured, so the declaration order the header
# changes does not matter. A source with compile
# options of its own (the instruction-set variants) parses them as before:
# GCC uses a precompiled header only under the options it was made with.
# Called once every module is declared (their folders set the sources'
# options after declaring them).
function(corvesta_sanitizer_module_pch)
  if(NOT CORVESTA_SANITIZE OR NOT CORVESTA_PRECOMPILED_HEADERS)
    return()
  endif()
  get_property(modules GLOBAL PROPERTY CORVESTA_CORE_MODULES)
  foreach(module ${modules})
    if(module IN_LIST CORVESTA_CORE_PCH_MODULES)
      continue()
    endif()
    corvesta_core_pch_owner()
    target_precompile_headers(${module} REUSE_FROM corvesta_core_pch)
    get_target_property(folder ${module} SOURCE_DIR)
    get_target_property(sources ${module} SOURCES)
    foreach(source ${sources})
      get_filename_component(path "${source}" ABSOLUTE BASE_DIR "${folder}")
      get_source_file_property(options "${path}" DIRECTORY "${folder}" COMPILE_OPTIONS)
      if(options)
        set_source_files_properties("${path}" DIRECTORY "${folder}" PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
      endif()
    endforeach()
  endforeach()
endfunction()

# Compiles a target's sources in batches of up to CORVESTA_UNITY_BATCH_SIZE
# (one translation unit each: the standard and fmt headers are parsed once a
# batch instead of once a source, most of a small source's compile time),
# one more where a source would otherwise compile alone.
# Sources sharing a file-local name go to different batches, and a source
# leaking a `using namespace` is the last of its batch, so a target lists
# such sources where a batch may end: after others, one a batch
# (cmake/unity_groups.py). Sources never change for the batches (the scan
# runs when CMake configures: after giving a source a helper that collides,
# reconfigure). A source with its own compile options (the instruction-set
# variants) compiles alone, as CMake keeps it out of every batch. The
# batches include their sources by paths relative to the root, so the
# compiler cache serves every checkout.
# Call from the target's own folder (source properties are per folder).
function(corvesta_unity_build target)
  if(NOT CORVESTA_UNITY_BUILD OR NOT CORVESTA_UNITY_PYTHON)
    return()
  endif()
  set(sources "")
  foreach(source ${ARGN})
    get_filename_component(path "${source}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    list(APPEND sources "${path}")
  endforeach()
  execute_process(
    # -S: the scan needs no site packages, and importing them is most of
    # the interpreter's start.
    COMMAND ${CORVESTA_UNITY_PYTHON} -S ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/unity_groups.py
      ${CORVESTA_UNITY_BATCH_SIZE} ${sources}
    OUTPUT_VARIABLE batches OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(WARNING "unity build of ${target} off: cmake/unity_groups.py failed")
    return()
  endif()
  string(REPLACE "\n" ";" batches "${batches}")
  foreach(line ${batches})
    if(line MATCHES "^([0-9]+) (.+)$")
      set_source_files_properties("${CMAKE_MATCH_2}" PROPERTIES UNITY_GROUP "${target}_${CMAKE_MATCH_1}")
    endif()
  endforeach()
  set_target_properties(${target} PROPERTIES
    UNITY_BUILD ON
    UNITY_BUILD_MODE GROUP
    UNITY_BUILD_RELOCATABLE ON)
endfunction()

# The compile options of every GoogleTest source.
function(corvesta_gtest_options target)
  target_link_libraries(${target} PRIVATE corvesta_flags GTest::gtest)
  # Test sources build at -Og in the default build: they spend their time in
  # the optimised libraries, and -Og compiles GoogleTest's expansions about
  # as fast as -O0, faster than -O1 (IEEE arithmetic is the same at
  # every level). At -Og GCC's flow analysis reports uninitialised reads of
  # values a reader fills before every use; the libraries, at -O2, keep that
  # warning.
  if(CMAKE_BUILD_TYPE STREQUAL "CorvestaCheck" AND NOT CORVESTA_SANITIZE)
    target_compile_options(${target} PRIVATE -Og -Wno-maybe-uninitialized ${CORVESTA_TEST_DEBUG_OPTIONS})
  endif()
  # In the sanitizer build the tests' own code reaches AddressSanitizer's
  # checks through calls instead of inline: the same checks and reports,
  # compiled faster. The libraries, where the reader tests spend their
  # time, keep the inline checks.
  if(CORVESTA_SANITIZE)
    target_compile_options(${target} PRIVATE --param=asan-instrumentation-with-call-threshold=0)
  endif()
endfunction()

# The headers nearly every test source includes (GoogleTest's, the standard
# library's, fmt's, the error record), parsed once a build instead of once a
# translation unit. One executable of no tests
# owns the precompiled header and every test reuses it (REUSE_FROM): GCC
# uses it only under the options it was made with, and says so
# (-Winvalid-pch, an error with -Werror), so the owner takes the tests' own
# options from corvesta_gtest_options. Angle-bracket and quoted names keep
# the generated header free of the checkout's path, so the compiler cache
# serves it (and everything compiled against it) to every checkout.
function(corvesta_test_pch_owner)
  if(TARGET corvesta_test_pch OR NOT CORVESTA_PRECOMPILED_HEADERS)
    return()
  endif()
  set(source ${PROJECT_BINARY_DIR}/corvesta_test_pch.cpp)
  if(NOT EXISTS ${source})
    file(WRITE ${source} "// Owns the tests' precompiled header.\n")
  endif()
  add_executable(corvesta_test_pch ${source})
  corvesta_gtest_options(corvesta_test_pch)
  target_link_libraries(corvesta_test_pch PRIVATE fmt::fmt GTest::gtest_main)
  target_precompile_headers(corvesta_test_pch PRIVATE ${CORVESTA_TEST_PCH_HEADERS})
endfunction()
# GoogleTest's header, then the same headers as the core's.
set(CORVESTA_TEST_PCH_HEADERS <gtest/gtest.h> ${CORVESTA_CORE_PCH_HEADERS})

# The main of every test executable (tests/support/test_main.cpp): GoogleTest's
# own, plus the choice of one part's tests in an executable of several parts.
# Compiled once a build, as an object library every test links.
function(corvesta_test_main)
  if(TARGET corvesta_test_main)
    return()
  endif()
  add_library(corvesta_test_main OBJECT ${PROJECT_SOURCE_DIR}/tests/support/test_main.cpp)
  target_link_libraries(corvesta_test_main PRIVATE corvesta_flags GTest::gtest)
  if(CMAKE_BUILD_TYPE STREQUAL "CorvestaCheck" AND NOT CORVESTA_SANITIZE)
    target_compile_options(corvesta_test_main PRIVATE -Og ${CORVESTA_TEST_DEBUG_OPTIONS})
  endif()
endfunction()

# ctest starts the costliest tests first, from the timings it keeps in a
# build folder; a fresh folder (CI's, a new clone's) has none and starts
# the rest in the order they are declared, which left the longest of them
# (the JIT's, declared last) as one core's tail. The slowest tests state
# their seconds in each build:
#   corvesta_test_cost(TESTS a b ... [COST s] [SANITIZED_COST s])
# COST in the default build, SANITIZED_COST in the sanitizer build (where a
# test takes some ten to a hundred times as long, in other proportions). A
# stated cost is used in place of ctest's own timings, so it is the test's
# seconds in that build, not a rank.
function(corvesta_test_cost)
  cmake_parse_arguments(C "" "COST;SANITIZED_COST" "TESTS" ${ARGN})
  if(CORVESTA_SANITIZE)
    set(cost ${C_SANITIZED_COST})
  else()
    set(cost ${C_COST})
  endif()
  if(cost)
    set_tests_properties(${C_TESTS} PROPERTIES COST ${cost})
  endif()
endfunction()

function(corvesta_gtest)
  cmake_parse_arguments(T "READER" "NAME;COST;SANITIZED_COST" "SOURCES;PARTS;DEPENDS" ${ARGN})
  # PARTS: a test name, then the sources it runs, for each part. The small
  # test binaries of a folder link as one executable, so the core links
  # once and their sources share unity batches; ctest still runs (and
  # counts) each part as a test.
  set(part_names "")
  set(part_sources "")
  set(part "")
  foreach(item ${T_PARTS})
    if(item MATCHES "\\.(cpp|cc|cxx)$")
      if(part STREQUAL "")
        message(FATAL_ERROR "corvesta_gtest(${T_NAME}): PARTS starts with a source, not a test name")
      endif()
      list(APPEND part_sources "${item}")
      get_filename_component(path "${item}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
      file(RELATIVE_PATH path "${PROJECT_SOURCE_DIR}" "${path}")
      list(APPEND _part_${part} "${path}")
    else()
      if(item IN_LIST part_names OR item STREQUAL T_NAME)
        message(FATAL_ERROR "corvesta_gtest(${T_NAME}): part ${item} named twice")
      endif()
      set(part "${item}")
      list(APPEND part_names "${item}")
      set(_part_${part} "")
    endif()
  endforeach()
  set(sources ${T_SOURCES} ${part_sources})
  add_executable(${T_NAME} ${sources})
  target_link_libraries(${T_NAME} PRIVATE ${T_DEPENDS})
  corvesta_gtest_options(${T_NAME})
  corvesta_test_main()
  target_link_libraries(${T_NAME} PRIVATE corvesta_test_main)
  if(CORVESTA_PRECOMPILED_HEADERS)
    corvesta_test_pch_owner()
    target_precompile_headers(${T_NAME} REUSE_FROM corvesta_test_pch)
  endif()
  # A test's sources share most of their headers (GoogleTest's and the
  # module's): batched, they are parsed once a batch.
  list(LENGTH sources _count)
  if(_count GREATER 1)
    corvesta_unity_build(${T_NAME} ${sources})
  endif()
  set(environment "CORVESTA_SOURCE_DIR=${PROJECT_SOURCE_DIR};CORVESTA_TEST_TMP=${PROJECT_BINARY_DIR}/test-tmp")
  if(part_names)
    set(tests ${part_names})
    set(listing "")
    foreach(part ${part_names})
      if(NOT _part_${part})
        message(FATAL_ERROR "corvesta_gtest(${T_NAME}): part ${part} has no source")
      endif()
      list(JOIN _part_${part} "," paths)
      string(APPEND listing " ${part}:${paths}")
    endforeach()
    string(STRIP "${listing}" listing)
    list(APPEND environment "CORVESTA_TEST_PARTS=${listing}")
  else()
    set(tests ${T_NAME})
  endif()
  foreach(test ${tests})
    add_test(NAME ${test} COMMAND ${T_NAME} --gtest_brief=1)
    # A decoder that turned quadratic on crafted input fails the run instead of stalling it.
    set_tests_properties(${test} PROPERTIES TIMEOUT 600)
    if(part_names)
      set_tests_properties(${test} PROPERTIES ENVIRONMENT "${environment};CORVESTA_TEST_PART=${test}")
    else()
      set_tests_properties(${test} PROPERTIES ENVIRONMENT "${environment}")
    endif()
    corvesta_test_cost(TESTS ${test} COST "${T_COST}" SANITIZED_COST "${T_SANITIZED_COST}")
    if(T_READER)
      corvesta_reader_label(${test})
    endif()
  endforeach()
  if(T_READER)
    corvesta_reader_executable(${T_NAME})
  endif()
endfunction()

# The fixture writers of the test-side generator run through
# cmake/fixture_cache.py, which copies what an earlier build (of any
# checkout) wrote for the same generator instead of running it again:
#   COMMAND ${CORVESTA_CACHED_FIXTURES} <out-dir> -- <writer command>
set(CORVESTA_FIXTURE_CACHE_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/fixture_cache.py)
set(CORVESTA_CACHED_FIXTURES ${Python_EXECUTABLE} ${CORVESTA_FIXTURE_CACHE_SCRIPT}
  --input ${CMAKE_CURRENT_LIST_DIR}/../tests/support)

# Tells a test's sources where the build wrote its fixtures:
#   corvesta_test_fixtures(TARGET t MACRO CORVESTA_COLOR_FIXTURES DIR <folder>)
# defines MACRO as the folder's path relative to the folder ctest runs the
# target's tests in (the binary folder of the caller, where corvesta_gtest
# adds them). An absolute path would name the checkout, so no fresh clone
# could take these sources from the compiler cache. The tests therefore
# find their fixtures when run by ctest, or by hand from their own build
# folder.
function(corvesta_test_fixtures)
  cmake_parse_arguments(F "" "TARGET;MACRO;DIR" "" ${ARGN})
  file(RELATIVE_PATH path "${CMAKE_CURRENT_BINARY_DIR}" "${F_DIR}")
  if(path STREQUAL "")
    set(path .)
  endif()
  target_compile_definitions(${F_TARGET} PRIVATE ${F_MACRO}="${path}")
endfunction()

# The tests of the readers of untrusted bytes run under the sanitizers in
# the test command (scripts/test.sh). A default build that leaves them to
# that pass (CORVESTA_BUILD_READER_TESTS off) does not build them: each runs
# once, instrumented, instead of also once uninstrumented. Their tests stay
# declared, disabled, so a
# hand-run ctest lists them as not run instead of failing on a missing
# executable.
if(CORVESTA_SANITIZE OR CORVESTA_BUILD_READER_TESTS)
  set(_corvesta_reader_tests_built ON)
else()
  set(_corvesta_reader_tests_built OFF)
endif()

# Gives the test `test` the ctest label "reader" (disabled where this build
# leaves the reader tests out).
function(corvesta_reader_label test)
  set_tests_properties(${test} PROPERTIES LABELS reader)
  if(NOT _corvesta_reader_tests_built)
    set_tests_properties(${test} PROPERTIES DISABLED ON)
  endif()
endfunction()

# Makes the executable `name` a dependency of the target
# corvesta_reader_tests that builds them all (and leaves it out of the
# default target where this build leaves the reader tests out).
function(corvesta_reader_executable name)
  set_property(GLOBAL APPEND PROPERTY CORVESTA_READER_TESTS ${name})
  if(NOT _corvesta_reader_tests_built)
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
  endif()
endfunction()

# Marks the test and executable `name` as one of the readers of untrusted
# bytes.
function(corvesta_reader_test name)
  corvesta_reader_label(${name})
  corvesta_reader_executable(${name})
endfunction()

# Adds every listed subdirectory that exists, so modules can land one at a time.
function(corvesta_add_existing_subdirectories)
  foreach(dir ${ARGN})
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
      add_subdirectory(${dir})
    endif()
  endforeach()
endfunction()

# Sets `out` to the folders under `prefix`/ that the layer table
# (scripts/layers.txt) names on its layer lines, which end at its first
# [section], lowest first and relative to `prefix`: the one place the order
# of the modules is written. Editing the table configures the build again.
function(corvesta_layer_folders prefix out)
  get_filename_component(table ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../scripts/layers.txt ABSOLUTE)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${table})
  file(STRINGS ${table} lines)
  set(folders "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "#.*" "" line "${line}")
    string(STRIP "${line}" line)
    if(line MATCHES "^\\[")
      break()
    endif()
    string(REGEX MATCHALL "[^ \t]+" words "${line}")
    foreach(word IN LISTS words)
      if(word MATCHES "^${prefix}/(.+)$")
        list(APPEND folders ${CMAKE_MATCH_1})
      endif()
    endforeach()
  endforeach()
  set(${out} ${folders} PARENT_SCOPE)
endfunction()
