# 32-bit Windows, the plug-ins' own ABI (Debian's g++-mingw-w64-i686); tests
# run under 32-bit Wine.
set(ORVALO_MINGW_TRIPLE i686-w64-mingw32)
set(CMAKE_SYSTEM_PROCESSOR x86)
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
