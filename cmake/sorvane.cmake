# Shared target settings: warnings as errors on our own code only. g++ 12 reports a false
# mismatched-new-delete on Asio's coroutine frames (their operator new and delete are a pair), and
# in a unity build it takes a coroutine frame that holds a type of an included source's anonymous
# namespace for a header type of internal linkage (subobject-linkage).
function(sorvane_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror -Wno-missing-field-initializers
    -Wno-mismatched-new-delete -Wno-subobject-linkage)
  if(NOT target MATCHES "^sorvane_pch_")
    sorvane_use_pch(${target} sorvane_pch_program)
  endif()
endfunction()

# Precompiled headers: the standard library, Asio, nlohmann and tl::expected (and for tests
# GoogleTest) are parsed once per build rather than once per batch of sources, which was a third
# of every batch's time. Two are built: the program's and the tests', whose optimisation flags
# differ; every target of ours reuses one of them, so its flags must match that one's.
option(SORVANE_PCH "Reuse one precompiled header across targets" ON)
function(sorvane_use_pch target pch)
  if(SORVANE_PCH)
    set_property(TARGET ${target} PROPERTY PRECOMPILE_HEADERS_REUSE_FROM ${pch})
  endif()
endfunction()
function(sorvane_define_pch)
  if(NOT SORVANE_PCH)
    return()
  endif()
  add_library(sorvane_pch_program OBJECT ${PROJECT_SOURCE_DIR}/cmake/pch/stub.cpp)
  sorvane_warnings(sorvane_pch_program)
  target_link_libraries(sorvane_pch_program PRIVATE nlohmann_json::nlohmann_json tl::expected)
  target_precompile_headers(sorvane_pch_program PRIVATE ${PROJECT_SOURCE_DIR}/cmake/pch/program.h)
  if(SORVANE_BUILD_TESTS)
    add_library(sorvane_pch_tests OBJECT ${PROJECT_SOURCE_DIR}/cmake/pch/stub.cpp)
    sorvane_warnings(sorvane_pch_tests)
    sorvane_test_build(sorvane_pch_tests)
    target_link_libraries(sorvane_pch_tests PRIVATE nlohmann_json::nlohmann_json tl::expected GTest::gmock GTest::gtest)
    target_precompile_headers(sorvane_pch_tests PRIVATE ${PROJECT_SOURCE_DIR}/cmake/pch/tests.h)
  endif()
endfunction()

# Test code is compiled for a cheap build: light optimisation, line tables only. Most of a cold
# build is test code, so this is where a small machine's time goes.
function(sorvane_test_build target)
  target_compile_options(${target} PRIVATE -O1 -g1)
  if(NOT target MATCHES "^sorvane_pch_")
    sorvane_use_pch(${target} sorvane_pch_tests)
  endif()
endfunction()

# sorvane_test(NAME name SOURCES ... LIBS ... [PROPERTIES ...]): one GoogleTest executable
# registered with CTest; PROPERTIES are further test properties (a RESOURCE_LOCK, say).
function(sorvane_test)
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS;LABELS;PROPERTIES" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  sorvane_warnings(${T_NAME})
  sorvane_test_build(${T_NAME})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest GTest::gtest_main)
  set(properties ${T_PROPERTIES})
  if(T_LABELS)
    list(APPEND properties LABELS "${T_LABELS}")
  endif()
  if(properties)
    gtest_discover_tests(${T_NAME} DISCOVERY_TIMEOUT 60 PROPERTIES ${properties})
  else()
    gtest_discover_tests(${T_NAME} DISCOVERY_TIMEOUT 60)
  endif()
endfunction()
