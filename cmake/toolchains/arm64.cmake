# 64-bit ARM (Amlogic A113D, CVITEK CV1835): the ARMv8-A baseline; the SHA-256
# crypto extension is chosen at run time where the CPU has it.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(BROVAND_TRIPLE aarch64-linux-gnu)
set(BROVAND_QEMU_NAME qemu-aarch64-static)
set(BROVAND_CROSS_FLAGS "")
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
