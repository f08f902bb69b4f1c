// Loads a plug-in copy the way a console slot does, against an installed
// program: first the platform library from the program's folder (the
// executable's own dependency, so already there when a slot loads), then the
// copy by absolute path, RTLD_LOCAL, and its module record. Prints the
// record's description and the file every platform library in the process
// came from; the copy must have used the installed one, not found another.
//
//   install_slot_load PLATFORM_LIBRARY PLUGIN_COPY
#include <dlfcn.h>
#include <link.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "WinampModules.h"

namespace {

int CollectPlatformLibraries(dl_phdr_info* info, size_t, void* data) {
    const char* name = info->dlpi_name;
    if (name && std::strstr(name, "liborvalo_platform"))
        static_cast<std::vector<std::string>*>(data)->push_back(name);
    return 0;
}

const char* Description(void* copy) {
    if (auto get = reinterpret_cast<In_Module* (*)()>(dlsym(copy, kInModuleExport)))
        return get() ? get()->description : nullptr;
    if (auto get = reinterpret_cast<Out_Module* (*)()>(dlsym(copy, kOutModuleExport)))
        return get() ? get()->description : nullptr;
    return nullptr;
}

}  // namespace

int main(int argc, char* argv[]) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s PLATFORM_LIBRARY PLUGIN_COPY\n", argv[0]);
        return 2;
    }
    if (!dlopen(argv[1], RTLD_NOW | RTLD_GLOBAL)) {
        std::fprintf(stderr, "platform library: %s\n", dlerror());
        return 1;
    }
    void* copy = dlopen(argv[2], RTLD_NOW | RTLD_LOCAL);
    if (!copy) {
        std::fprintf(stderr, "plug-in copy: %s\n", dlerror());
        return 1;
    }
    const char* description = Description(copy);
    if (!description) {
        std::fprintf(stderr, "plug-in copy: no module record\n");
        return 1;
    }
    std::printf("record: %s\n", description);
    std::vector<std::string> platforms;
    dl_iterate_phdr(CollectPlatformLibraries, &platforms);
    for (const std::string& path : platforms) std::printf("platform: %s\n", path.c_str());
    return 0;
}
