# Cross-builds for arm64 with Debian's toolchain (g++-aarch64-linux-gnu) and
# the arm64 multiarch libraries installed beside the build machine's own
# (scripts/packages-arm64.txt): no sysroot, the libraries are in
# /usr/lib/aarch64-linux-gnu. scripts/package.sh --arch arm64 uses it.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(PKG_CONFIG_EXECUTABLE aarch64-linux-gnu-pkg-config CACHE FILEPATH "pkg-config for the arm64 libraries")

# protoc and grpc_cpp_plugin run here: the build machine's programs.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

# Programs built here (tests, gtest's discovery of them) run under user-mode
# emulation, which finds the arm64 loader and libraries at their multiarch places.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64-static)

# The native compilers go through ccache where the machine has it on PATH
# (/usr/local/bin); the cross compiler is named directly, so ask for it here.
find_program(QNH_CCACHE ccache)
if(QNH_CCACHE)
  set(CMAKE_CXX_COMPILER_LAUNCHER ${QNH_CCACHE})
endif()
