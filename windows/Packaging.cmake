# The Windows packages (scripts/package-windows): Orvalo.exe with Plugins\ beside
# it, nothing else, as a zip to unpack anywhere and as an NSIS installer with a
# Start menu entry and an uninstaller. win32 for the i686 build, win64 for the
# x86_64 one.
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(ORVALO_WINDOWS_ARCH win32)
else()
  set(ORVALO_WINDOWS_ARCH win64)
endif()

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME Orvalo)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR Orvalo)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "audio console playing up to eight MP3 songs side by side")
set(CPACK_PACKAGE_FILE_NAME orvalo-${PROJECT_VERSION}-${ORVALO_WINDOWS_ARCH})
set(CPACK_PACKAGE_INSTALL_DIRECTORY Orvalo)
set(CPACK_STRIP_FILES ON)

# The installer: into Program Files (where only administrators may write, so
# the plug-ins the slots copy cannot be swapped), a Start menu entry.
set(CPACK_PACKAGE_EXECUTABLES Orvalo Orvalo)
set(CPACK_NSIS_DISPLAY_NAME Orvalo)
set(CPACK_NSIS_PACKAGE_NAME Orvalo)
set(CPACK_NSIS_INSTALLED_ICON_NAME Orvalo.exe)
set(CPACK_NSIS_ENABLE_UNINSTALL_BEFORE_INSTALL ON)
# The installer itself is a program of the package's architecture, Unicode.
if(ORVALO_WINDOWS_ARCH STREQUAL win64)
  set(CPACK_NSIS_INSTALL_ROOT "$PROGRAMFILES64")
  set(CPACK_NSIS_DEFINES "Target amd64-unicode")
else()
  set(CPACK_NSIS_DEFINES "Unicode true")
endif()
include(CPack)
