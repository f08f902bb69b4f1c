# 64-bit Windows (Debian's g++-mingw-w64-x86-64), for machines whose kernel
# runs no 32-bit programs: tests run under 64-bit Wine, which runs natively.
set(ORVALO_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/lib/wine/wine64)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
