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
  # GCC 12 at -O2/-O3 reports false positives inside the standard library and Qt: -Wrestrict
  # in std::string's operator+ for `"literal" + std::to_string(n)`, -Wmaybe-uninitialized
  # when a std::optional<QString> is moved out of a container. They stay warnings, so an
  # optimised CI build still passes; the unoptimised builds never raise them.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(ravlo_options INTERFACE -Wno-error=restrict -Wno-error=maybe-uninitialized)
  endif()
endif()
