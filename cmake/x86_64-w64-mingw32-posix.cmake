# Cross-compiling for 64-bit Windows with MinGW-w64's posix-threads compilers
# (Debian: g++-mingw-w64-x86-64-posix), whose C++ library has std::mutex and
# std::thread: GoogleTest needs them, and the win32-threads flavour lacks
# them. Used for GoogleTest and the Windows build of the layer's contract
# tests only.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
