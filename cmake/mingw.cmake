# Cross-compiling the plug-ins for Windows with mingw-w64.  WB_MINGW_ARCH
# (x86_64 or i686) comes from the preset.
set(WB_MINGW_ARCH x86_64 CACHE STRING "mingw-w64 target: x86_64 or i686")
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR ${WB_MINGW_ARCH})
set(CMAKE_C_COMPILER ${WB_MINGW_ARCH}-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER ${WB_MINGW_ARCH}-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER ${WB_MINGW_ARCH}-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${WB_MINGW_ARCH}-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
if(WB_MINGW_ARCH STREQUAL "i686")
  # SSE2 arithmetic as on every other target (x87's wider registers would
  # round differently), and no assumption that a caller's stack is 16-byte
  # aligned: 32-bit Windows promises 4 bytes only.
  set(CMAKE_C_FLAGS_INIT "-msse2 -mfpmath=sse -mincoming-stack-boundary=2")
  set(CMAKE_CXX_FLAGS_INIT "-msse2 -mfpmath=sse -mincoming-stack-boundary=2")
endif()
