# Shared part of the cross toolchains: include after setting SKYVANE_CROSS_TRIPLET,
# CMAKE_SYSTEM_PROCESSOR and SKYVANE_QEMU.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${SKYVANE_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${SKYVANE_CROSS_TRIPLET}-g++)

# Debian multiarch: the target's libraries and headers live beside the host's
# (/usr/lib/<triplet>, /usr/include/<triplet>), so the root stays /; pkg-config must
# read the target's .pc files, never the host's.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${SKYVANE_CROSS_TRIPLET}/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(CMAKE_LIBRARY_ARCHITECTURE ${SKYVANE_CROSS_TRIPLET})

# Build-time generators (protoc) are host programs; libraries and headers are the
# target's.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(Protobuf_PROTOC_EXECUTABLE /usr/bin/protoc CACHE FILEPATH "protoc of the build machine")

# Test discovery and ctest run the target's programs through user-mode emulation.
find_program(_skyvane_qemu ${SKYVANE_QEMU})
if(_skyvane_qemu)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${_skyvane_qemu})
endif()
