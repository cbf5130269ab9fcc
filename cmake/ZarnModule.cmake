# Shared flags for our own targets only; third-party headers stay quiet.
add_library(zarn_flags INTERFACE)
target_compile_options(zarn_flags INTERFACE -Wall -Wextra -Wpedantic -Wshadow -Wno-missing-field-initializers)
target_include_directories(zarn_flags INTERFACE ${PROJECT_SOURCE_DIR})
if(ZARN_SANITIZE)
  target_compile_options(zarn_flags INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(zarn_flags INTERFACE -fsanitize=address,undefined)
endif()
if(ZARN_FUZZ)
  # Coverage for libFuzzer in every module; the fuzzer's own main is linked
  # into the targets alone (fuzz/CMakeLists.txt).
  target_compile_options(zarn_flags INTERFACE -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                                              -fno-sanitize-recover=undefined)
  target_link_options(zarn_flags INTERFACE -fsanitize=address,undefined)
endif()

# zarn_module(name SOURCES ... DEPS ...): one static library per module.
function(zarn_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  add_library(zarn_${name} STATIC ${M_SOURCES})
  target_link_libraries(zarn_${name} PUBLIC zarn_flags ${M_DEPS})
  set_property(GLOBAL APPEND PROPERTY ZARN_MODULES zarn_${name})
endfunction()

# zarn_test(name SOURCES ... DEPS ... [LABELS ...]): one GoogleTest executable
# registered with CTest. Unit tests carry the label "unit"; end-to-end tests
# of whole programs say otherwise ("e2e"), so the sanitizer run can pick the
# unit tests alone.
function(zarn_test name)
  if(NOT ZARN_BUILD_TESTS)
    return()
  endif()
  if(DEFINED ZARN_WINE_TESTS AND NOT name IN_LIST ZARN_WINE_TESTS)
    return()  # not run on this platform (cmake/WindowsDeps.cmake)
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE zarn_flags zarn_testsupport ${T_DEPS} GTest::gmock GTest::gtest_main)
  if(CMAKE_CROSSCOMPILING)
    # Under an emulator (Wine) each start is costly: one test per program.
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "GTEST_SHUFFLE=1" LABELS "${T_LABELS}")
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ENVIRONMENT "GTEST_SHUFFLE=1" LABELS "${T_LABELS}")
  endif()
endfunction()

# zarn_use_recorder(test): the test program gets ZARN_RECORDER_EXE, the path
# of tests/support/recorder.cpp's program (a stand-in that records how it
# was started), in the form the test's own system opens (Z: under Wine).
function(zarn_use_recorder test)
  if(NOT TARGET ${test})
    return()
  endif()
  if(WIN32)
    target_compile_definitions(${test} PRIVATE ZARN_RECORDER_EXE="Z:$<TARGET_FILE:zarn_test_recorder>")
  else()
    target_compile_definitions(${test} PRIVATE ZARN_RECORDER_EXE="$<TARGET_FILE:zarn_test_recorder>")
  endif()
  add_dependencies(${test} zarn_test_recorder)
endfunction()

# zarn_fast_start(target): link a command-line program for a quick process
# start: the C++ runtime linked in instead of loaded, which saves the loader
# a library and its symbol lookups on every run. Not in the sanitizer build,
# whose runtime must see the one shared libstdc++. Not for programs that load
# C++ libraries of their own (the desktop window's WebKit), which would then
# carry two runtimes.
function(zarn_fast_start target)
  if(NOT ZARN_SANITIZE)
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
  endif()
endfunction()
