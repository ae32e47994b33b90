# Sanitizer and fuzzing builds. Each is its own build tree: the flags apply to
# every target, the core included, so that a report can point into any of it.
#
# QUARN_SANITIZE: the sanitizers to build with, as a list ("address;undefined",
# "thread"). Recovery is off, so the first report ends the process and a test
# that triggers one fails instead of printing a warning nobody reads.
#
# QUARN_BUILD_FUZZ: builds the libFuzzer targets of fuzz/ (clang only); the
# core is compiled with fuzzer coverage, usually together with
# QUARN_SANITIZE="address;undefined".
set(QUARN_SANITIZE "" CACHE STRING
    "Sanitizers to build every target with, e.g. address;undefined or thread")
option(QUARN_BUILD_FUZZ "Build the libFuzzer targets in fuzz/ (clang)" OFF)

if(QUARN_SANITIZE)
  list(JOIN QUARN_SANITIZE "," _quarn_sanitizers)
  add_compile_options(-fsanitize=${_quarn_sanitizers} -fno-sanitize-recover=all
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${_quarn_sanitizers})
  message(STATUS "Sanitizers: ${_quarn_sanitizers}")
endif()

if(QUARN_BUILD_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "QUARN_BUILD_FUZZ needs clang (libFuzzer); configure with "
                        "CC=clang-19 CXX=clang++-19")
  endif()
  # Coverage for the fuzzer in every object; only the fuzz targets link the
  # fuzzer's main (fuzz/CMakeLists.txt).
  add_compile_options(-fsanitize=fuzzer-no-link)
  # The log macros leave their trailing designated member to its default on
  # purpose; clang's -Wextra would report every use.
  add_compile_options(-Wno-missing-designated-field-initializers)
endif()
