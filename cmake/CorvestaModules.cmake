# Helpers that keep each folder one target with explicit dependencies.
#
#   corvesta_module(NAME corvesta_json SOURCES a.cpp b.cpp DEPENDS corvesta_foundations)
#       a static library of the core; it joins the corvesta_core link target.
#   corvesta_gtest(NAME json_test READER SOURCES reader_test.cpp DEPENDS corvesta_json)
#       a GoogleTest executable registered with ctest as one test; READER
#       marks a test of a reader of untrusted bytes (corvesta_reader_test).

function(corvesta_module)
  cmake_parse_arguments(M "" "NAME" "SOURCES;DEPENDS;PUBLIC_DEPENDS" ${ARGN})
  add_library(${M_NAME} STATIC ${M_SOURCES})
  target_link_libraries(${M_NAME} PUBLIC corvesta_flags ${M_DEPENDS} ${M_PUBLIC_DEPENDS})
  set_property(GLOBAL APPEND PROPERTY CORVESTA_CORE_MODULES ${M_NAME})
endfunction()

function(corvesta_gtest)
  cmake_parse_arguments(T "READER" "NAME" "SOURCES;DEPENDS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE corvesta_flags ${T_DEPENDS} GTest::gtest GTest::gtest_main)
  # Test sources build at -O1 in the default build: they spend their time in
  # the optimised libraries, and GoogleTest's expansions compile about a
  # third faster than at -O2 (IEEE arithmetic is the same at either level).
  if(CMAKE_BUILD_TYPE STREQUAL "CorvestaCheck" AND NOT CORVESTA_SANITIZE)
    target_compile_options(${T_NAME} PRIVATE -O1)
  endif()
  add_test(NAME ${T_NAME} COMMAND ${T_NAME} --gtest_brief=1)
  # A decoder that turned quadratic on crafted input fails the run instead of stalling it.
  set_tests_properties(${T_NAME} PROPERTIES TIMEOUT 600)
  set_tests_properties(${T_NAME} PROPERTIES
    ENVIRONMENT "CORVESTA_SOURCE_DIR=${PROJECT_SOURCE_DIR};CORVESTA_TEST_TMP=${PROJECT_BINARY_DIR}/test-tmp")
  if(T_READER)
    corvesta_reader_test(${T_NAME})
  endif()
endfunction()

# Marks the test (and executable) `name` as one of the readers of untrusted
# bytes that scripts/test.sh runs again under the sanitizers: ctest label
# "reader", and a dependency of the target corvesta_reader_tests that builds
# them all.
function(corvesta_reader_test name)
  set_tests_properties(${name} PROPERTIES LABELS reader)
  set_property(GLOBAL APPEND PROPERTY CORVESTA_READER_TESTS ${name})
endfunction()

# Adds every listed subdirectory that exists, so modules can land one at a time.
function(corvesta_add_existing_subdirectories)
  foreach(dir ${ARGN})
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
      add_subdirectory(${dir})
    endif()
  endforeach()
endfunction()
