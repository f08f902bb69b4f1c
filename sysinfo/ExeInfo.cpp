/*
 * Answers questions about the program and its machine at each call: the version strings are fixed
 * when built, the executable path, host name and system name come from Qt, the Windows folders
 * from the system's own calls (empty on other systems), and the temporary folder from the platform
 * layer.
 */
#include "ExeInfo.h"

#include <QCoreApplication>
#include <QSysInfo>

#include "Platform.h"

std::string TExeInfo::ProductName() const { return ORVALO_PRODUCT_NAME; }
std::string TExeInfo::FileDescription() const { return ORVALO_FILE_DESCRIPTION; }
std::string TExeInfo::FileVersion() const { return ORVALO_VERSION; }
std::string TExeInfo::ProductVersion() const { return ORVALO_VERSION; }

std::string TExeInfo::ExeName() const {
    // Qt answers from the running process (/proc/self/exe, GetModuleFileName)
    // once an application object exists.
    if (!QCoreApplication::instance()) return {};
    // The path is converted to the local 8-bit encoding, as the host and system names below are.
    return QCoreApplication::applicationFilePath().toLocal8Bit().toStdString();
}

std::string TExeInfo::ComputerName() const {
    return QSysInfo::machineHostName().toLocal8Bit().toStdString();
}

std::string TExeInfo::OSName() const {
    return QSysInfo::prettyProductName().toLocal8Bit().toStdString();
}

#if defined(_WIN32)

namespace {
std::string WithSeparator(std::string dir) {
    // An empty string stays empty rather than becoming a lone separator, and a path that already
    // ends in a backslash is left as it is.
    if (!dir.empty() && dir.back() != '\\') dir += '\\';
    return dir;
}
}  // namespace

std::string TExeInfo::WindowsDir() const {
    char buffer[MAX_PATH + 1];
    // On success the call returns the length without the terminating null; a result above MAX_PATH
    // is the size a longer path would need, so that case and a failure (0) both give an empty
    // string.
    const UINT n = GetWindowsDirectoryA(buffer, sizeof buffer);
    return n == 0 || n > MAX_PATH ? std::string() : WithSeparator(std::string(buffer, n));
}

std::string TExeInfo::SystemDir() const {
    char buffer[MAX_PATH + 1];
    const UINT n = GetSystemDirectoryA(buffer, sizeof buffer);
    return n == 0 || n > MAX_PATH ? std::string() : WithSeparator(std::string(buffer, n));
}

#else

std::string TExeInfo::WindowsDir() const { return {}; }
std::string TExeInfo::SystemDir() const { return {}; }

#endif

std::string TExeInfo::TempDir() const { return platform::TempPath(); }
