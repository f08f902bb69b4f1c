// What the program knows about itself and the machine it runs on. Every value
// is read when asked for, so a changed environment shows at the next read.
#pragma once

#include <string>

class TExeInfo {
public:
    // The program file's version strings.
    std::string ProductName() const;
    std::string FileDescription() const;
    std::string FileVersion() const;
    std::string ProductVersion() const;
    // Full path of the running executable; empty when the system will not say.
    std::string ExeName() const;

    std::string ComputerName() const;
    // The operating system's name and version, e.g. "Debian GNU/Linux 12 (bookworm)".
    std::string OSName() const;

    // Windows' own and its system folder, each with a trailing separator; empty
    // on systems that have no such folders.
    std::string WindowsDir() const;
    std::string SystemDir() const;

    // The user's temporary directory with a trailing separator, as the platform
    // layer gives it; empty when it refuses one (a missing or unsafe directory).
    std::string TempDir() const;
};
