# Shared target settings: warnings as errors on our own code only. g++ 12 reports a false
# mismatched-new-delete on Asio's coroutine frames (their operator new and delete are a pair), and
# in a unity build it takes a coroutine frame that holds a type of an included source's anonymous
# namespace for a header type of internal linkage (subobject-linkage).
function(sorvane_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror -Wno-missing-field-initializers
    -Wno-mismatched-new-delete -Wno-subobject-linkage)
  # Under AddressSanitizer's instrumentation g++ 12 takes moves of initialised values (a map inside
  # an expected, for one) for reads of uninitialised ones.
  if(SORVANE_ASAN)
    target_compile_options(${target} PRIVATE -Wno-maybe-uninitialized)
  endif()
endfunction()

# Test code is compiled for a cheap build: light optimisation, line tables only. Most of a cold
# build is test code, so this is where a small machine's time goes.
function(sorvane_test_build target)
  target_compile_options(${target} PRIVATE -O1 -g1)
endfunction()

# sorvane_test(NAME name SOURCES ... LIBS ... [PROPERTIES ...]): one GoogleTest executable
# registered with CTest; PROPERTIES are further test properties (a RESOURCE_LOCK, say).
function(sorvane_test)
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS;LABELS;PROPERTIES" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  sorvane_warnings(${T_NAME})
  sorvane_test_build(${T_NAME})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest sorvane_test_main)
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
