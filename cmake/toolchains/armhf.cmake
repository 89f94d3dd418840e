# 32-bit ARM, hard float (Zynq-7000 Cortex-A9, AM335x Cortex-A8). Debian's
# armhf baseline (ARMv7-A, Thumb-2, VFPv3-D16) runs on both.
set(CMAKE_SYSTEM_PROCESSOR arm)
set(BROVAND_TRIPLE arm-linux-gnueabihf)
set(BROVAND_QEMU_NAME qemu-arm-static)
# Debian's armhf still has a 32-bit time_t: every stored or compared time
# would end in 2038. glibc switches its own interfaces to 64 bits with these;
# none of the libraries the daemon links takes a time_t in its interface.
set(BROVAND_CROSS_FLAGS "-D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64")
# Thumb-2 code addresses carry a set low bit, which the undefined-behaviour
# sanitizer's alignment check reads as a misaligned reference to every
# function bound by reference. The x86-64 test tree checks the alignment of
# every access in the same sources; the board's faults are caught at compile
# time by -Wcast-align=strict where registers and wire data are read.
set(BROVAND_SANITIZER_TARGET_FLAGS -fno-sanitize=alignment)
# AddressSanitizer on 32-bit ARM sizes its shadow from where the main stack
# lies; qemu user mode puts that stack below 1 GB and threads' stacks and
# maps near 4 GB, which AddressSanitizer then takes for memory outside the
# process and aborts on. The armhf tests run with the undefined-behaviour
# checks only; the x86-64 and arm64 trees carry AddressSanitizer.
set(BROVAND_SANITIZERS undefined)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
