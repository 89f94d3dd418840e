# Compiler launcher, linker and per-configuration flags.
find_program(BROVAND_CCACHE ccache)
if(BROVAND_CCACHE)
  set(CMAKE_C_COMPILER_LAUNCHER ${BROVAND_CCACHE})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${BROVAND_CCACHE})
endif()

if(NOT CMAKE_BUILD_TYPE)
  set(CMAKE_BUILD_TYPE Debug CACHE STRING "Build type" FORCE)
endif()

# lld links the test tree fast; it cannot read GCC's LTO objects, so the
# release tree keeps the system linker with the LTO plugin.
find_program(BROVAND_LLD ld.lld)
if(BROVAND_LLD AND NOT CMAKE_BUILD_TYPE STREQUAL "Release")
  add_link_options(-fuse-ld=lld)
endif()

# Test build: unoptimised with ASan and UBSan; cheap debug info keeps ccache hits and links fast.
set(CMAKE_CXX_FLAGS_DEBUG "-O0 -g1")
set(CMAKE_C_FLAGS_DEBUG "-O0 -g1")
if(CMAKE_BUILD_TYPE STREQUAL "Debug")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# Release build: size-tracked daemon.
set(CMAKE_CXX_FLAGS_RELEASE "-O2 -DNDEBUG")
set(CMAKE_C_FLAGS_RELEASE "-O2 -DNDEBUG")
if(CMAKE_BUILD_TYPE STREQUAL "Release")
  add_compile_options(-ffunction-sections -fdata-sections -flto=auto)
  add_link_options(-flto=auto -Wl,--gc-sections)
endif()
