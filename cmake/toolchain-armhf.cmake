# Cross build for 32-bit ARM (Debian armhf: ARMv7, hard float).
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake
set(CMAKE_SYSTEM_PROCESSOR arm)
set(SKYVANE_CROSS_TRIPLET arm-linux-gnueabihf)
set(SKYVANE_QEMU qemu-arm-static)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-common.cmake)
