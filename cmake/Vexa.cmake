# Shared compile settings and the three helpers every layer uses:
#   vexa_library(NAME SOURCES ... DEPS ...)   a static library of one layer
#   vexa_test(NAME SOURCES ... DEPS ...)      a GoogleTest binary registered with CTest
#   vexa_fuzz(NAME SOURCE file DEPS ...)      a fuzz target; with VEXA_FUZZ a libFuzzer binary,
#                                             with BUILD_TESTING a test that replays
#                                             tests/fuzz/corpus/NAME

add_library(vexa_warnings INTERFACE)
target_compile_options(vexa_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wimplicit-fallthrough)

# The hardening of the project's release presets. A distribution's build leaves VEXA_HARDEN off
# and brings its own flags (on Debian, dpkg-buildflags), which then are not overridden.
if(VEXA_HARDEN)
  include(CheckPIESupported)
  include(CheckCXXCompilerFlag)
  check_pie_supported()
  add_compile_options(-U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=3 -fstack-protector-strong
                      -fstack-clash-protection)
  # Control-flow protection exists on x86 only.
  check_cxx_compiler_flag(-fcf-protection VEXA_HAS_CF_PROTECTION)
  if(VEXA_HAS_CF_PROTECTION)
    add_compile_options(-fcf-protection)
  endif()
  add_link_options(-pie -Wl,-z,relro -Wl,-z,now -Wl,-z,noexecstack)
endif()

function(vexa_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${A_DEPS} PRIVATE vexa_warnings)
endfunction()

function(vexa_test name)
  if(NOT BUILD_TESTING)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main vexa_warnings)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
    PROPERTIES ENVIRONMENT "VEXA_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  # Tests that need the build tree find it beside their own executable (/proc/self/exe).
endfunction()

function(vexa_fuzz name)
  cmake_parse_arguments(A "" "SOURCE" "DEPS" ${ARGN})
  set(corpus ${PROJECT_SOURCE_DIR}/tests/fuzz/corpus/${name})
  if(VEXA_FUZZ)
    add_executable(fuzz_${name} ${A_SOURCE})
    target_compile_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(fuzz_${name} PRIVATE ${A_DEPS} vexa_warnings)
  elseif(BUILD_TESTING)
    add_executable(fuzz_${name} ${A_SOURCE} ${PROJECT_SOURCE_DIR}/tests/fuzz/replay_main.cpp)
    target_link_libraries(fuzz_${name} PRIVATE ${A_DEPS} vexa_warnings)
    add_test(NAME fuzz_replay.${name} COMMAND fuzz_${name} ${corpus})
  endif()
endfunction()
