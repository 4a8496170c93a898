find_program(RAVLO_CCACHE ccache)
if(RAVLO_CCACHE)
  set(CMAKE_C_COMPILER_LAUNCHER ${RAVLO_CCACHE})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${RAVLO_CCACHE})
endif()

add_library(ravlo_options INTERFACE)
target_compile_options(ravlo_options INTERFACE -Wall -Wextra)
if(RAVLO_SANITIZE)
  target_compile_options(ravlo_options INTERFACE
    -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(ravlo_options INTERFACE -fsanitize=address,undefined)
endif()

# Fuzzing: every library is built with libFuzzer's coverage; the targets link the fuzzer.
if(RAVLO_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "RAVLO_FUZZ needs clang (CC=clang CXX=clang++); see scripts/fuzz")
  endif()
  target_compile_options(ravlo_options INTERFACE -fsanitize=fuzzer-no-link)
endif()

# CI builds treat every warning as an error; local builds only show them.
if(DEFINED ENV{CI} AND NOT "$ENV{CI}" STREQUAL "" AND NOT "$ENV{CI}" STREQUAL "0" AND NOT "$ENV{CI}" STREQUAL "false")
  target_compile_options(ravlo_options INTERFACE -Werror)
endif()
