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

# CI builds treat every warning as an error; local builds only show them.
if(DEFINED ENV{CI} AND NOT "$ENV{CI}" STREQUAL "" AND NOT "$ENV{CI}" STREQUAL "0" AND NOT "$ENV{CI}" STREQUAL "false")
  target_compile_options(ravlo_options INTERFACE -Werror)
endif()
