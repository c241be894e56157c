# sorvane_gui_tests(TARGET name [PER_CASE suite ...] [SERIAL regex] [TIMEOUT seconds]): registers a
# GoogleTest program that needs a display, a sound server or a session bus with CTest.
#
# Each CTest test runs through scripts/test-isolated, in a display, a sound server and a session
# bus of its own, so these tests need not run alone and run beside everything else. A suite is one
# CTest test, its cases run in one process (gtest's output names each), so a suite that shares one
# program across its cases starts it once. Suites listed under PER_CASE start a fresh program for
# every case (a program starts once per process), so each of their cases is a CTest test of its own.
# Cases whose names match SERIAL still run alone: they hold a fixed deadline that a fully loaded
# machine could make them miss. TIMEOUT is per case; a suite gets it once per case.
function(sorvane_gui_tests)
  cmake_parse_arguments(G "" "TARGET;SERIAL;TIMEOUT" "PER_CASE" ${ARGN})
  if(NOT G_TIMEOUT)
    set(G_TIMEOUT 170)
  endif()
  set(list_file "${CMAKE_CURRENT_BINARY_DIR}/${G_TARGET}_gui_tests.cmake")
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${G_TARGET}_gui_include.cmake")
  string(REPLACE ";" "|" per_case "${G_PER_CASE}")
  add_custom_command(TARGET ${G_TARGET} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -D "EXE=$<TARGET_FILE:${G_TARGET}>" -D "OUT=${list_file}"
            -D "LAUNCHER=${PROJECT_SOURCE_DIR}/scripts/test-isolated" -D "PER_CASE=${per_case}"
            -D "SERIAL=${G_SERIAL}" -D "TIMEOUT=${G_TIMEOUT}" -P ${PROJECT_SOURCE_DIR}/cmake/write_gui_tests.cmake
    VERBATIM)
  file(WRITE "${include_file}"
    "if(EXISTS \"${list_file}\")\n  include(\"${list_file}\")\nelse()\n"
    "  add_test(${G_TARGET}_NOT_BUILT ${G_TARGET}_NOT_BUILT)\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()
