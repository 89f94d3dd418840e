# Shared part of the ARM toolchain files: Debian's cross compiler for
# BROVAND_TRIPLE, the target's libraries from scripts/sysroot, and qemu user
# mode to run the target's test programs (CTest and the build's own program
# runs prepend CMAKE_CROSSCOMPILING_EMULATOR).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${BROVAND_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${BROVAND_TRIPLE}-g++)
# Inline functions stay out of the program's dynamic symbols. The sanitizer
# runtimes call libstdc++'s std::type_info::operator==; an instrumented
# inline copy exported by the program would take those calls, and its
# dynamic-type check calls the runtime again, without end.
set(CMAKE_C_FLAGS_INIT "${BROVAND_CROSS_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "${BROVAND_CROSS_FLAGS} -fvisibility-inlines-hidden")

# The sysroot's path comes from scripts/sysroot through the environment at the
# first configure; it is kept in the cache for later runs, which the
# toolchain file cannot see otherwise.
if(NOT BROVAND_SYSROOT AND DEFINED ENV{BROVAND_SYSROOT})
  set(BROVAND_SYSROOT "$ENV{BROVAND_SYSROOT}")
endif()
if(NOT BROVAND_SYSROOT OR NOT EXISTS "${BROVAND_SYSROOT}/.complete")
  message(FATAL_ERROR "BROVAND_SYSROOT must name the folder scripts/sysroot prints")
endif()
set(BROVAND_SYSROOT "${BROVAND_SYSROOT}" CACHE PATH "Target libraries (scripts/sysroot)")
set(CMAKE_SYSROOT "${BROVAND_SYSROOT}")

# Programs the build runs (protoc, python3, the link cache) are the host's;
# libraries, headers and CMake packages come only from the target's folder.
set(CMAKE_FIND_ROOT_PATH "${BROVAND_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${BROVAND_SYSROOT}")
set(ENV{PKG_CONFIG_LIBDIR}
    "${BROVAND_SYSROOT}/usr/lib/${BROVAND_TRIPLE}/pkgconfig:${BROVAND_SYSROOT}/usr/share/pkgconfig")

find_program(BROVAND_QEMU ${BROVAND_QEMU_NAME})
if(BROVAND_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${BROVAND_QEMU};-L;${BROVAND_SYSROOT}")
endif()
