# Cross-compiles for Windows with mingw-w64; included by the toolchain file of
# each target, which sets ORVALO_MINGW_TRIPLE, CMAKE_SYSTEM_PROCESSOR and the
# Wine that runs its tests. The posix thread model gives std::thread and
# std::mutex; everything of the compiler's own runtime is linked statically,
# so that the programs and DLLs need only the system's DLLs.
set(CMAKE_SYSTEM_NAME Windows)

set(CMAKE_C_COMPILER ${ORVALO_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ORVALO_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${ORVALO_MINGW_TRIPLE}-windres)

# Libraries built for this target (libmpg123, PortAudio) live in the build
# folder; ORVALO_WIN32_PREFIX names it. Qt for this target, where the console
# is built, lives in the folder ORVALO_WINDOWS_QT names.
set(CMAKE_FIND_ROOT_PATH /usr/${ORVALO_MINGW_TRIPLE} ${ORVALO_WIN32_PREFIX} ${ORVALO_WINDOWS_QT})
if(ORVALO_WIN32_PREFIX)
  # Their pkg-config files, and never the build machine's.
  set(ENV{PKG_CONFIG_LIBDIR} ${ORVALO_WIN32_PREFIX}/lib/pkgconfig)
  set(ENV{PKG_CONFIG_PATH} "")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")
