// Platform calls written once over the Win32-shaped ones.
#define ORVALO_PLATFORM_BUILD
#include "Platform.h"

namespace platform {

std::string TempPath() {
    char buffer[MAX_PATH + 1];
    DWORD n = GetTempPathA(sizeof buffer, buffer);
    if (n == 0) return {};
    if (n < sizeof buffer) return std::string(buffer, n);
    // A longer path: n is the size it needs. Never take text from an unfilled buffer.
    std::string longer(n, '\0');
    DWORD m = GetTempPathA(n, longer.data());
    if (m == 0 || m >= n) return {};
    longer.resize(m);
    return longer;
}

}  // namespace platform
