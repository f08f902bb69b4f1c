// Quiets what the libraries under PortAudio print while it probes for a
// device: ALSA's errors and JACK's messages go to handlers that drop them for
// as long as the object lives.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>

#if defined(__linux__)
#include <dlfcn.h>
#include <errno.h>
#include <unistd.h>
#endif

namespace out_ds {

class QuietProbe {
public:
    QuietProbe() {
        LoadJack();
        Install(&QuietAlsa, &QuietJack);
        ShortenProgramName();
    }
    ~QuietProbe() {
        Install(nullptr, nullptr);
#if defined(__linux__)
        if (jack_) dlclose(jack_);
#endif
    }
    QuietProbe(const QuietProbe&) = delete;
    QuietProbe& operator=(const QuietProbe&) = delete;

private:
    using AlsaHandler = void (*)(const char*, int, const char*, int, const char*, ...);
    using JackHandler = void (*)(const char*);
    static void QuietAlsa(const char*, int, const char*, int, const char*, ...) {}
    static void QuietJack(const char*) {}

    // ALSA's JACK plug-in (libasound2-plugins) loads libjack when PortAudio
    // probes its device, and libjack tells the terminal that no JACK server
    // runs. Where the plug-in is installed, libjack is loaded first, for the
    // time of the probe, so that it can be told to print nothing; elsewhere
    // it is not loaded at all.
    void LoadJack() {
#if defined(__linux__)
        if (!JackPluginInstalled()) return;
        jack_ = dlopen("libjack.so.0", RTLD_LAZY | RTLD_LOCAL);
#endif
    }

    static bool JackPluginInstalled() {
#if defined(__linux__)
        void* alsa = dlopen("libasound.so.2", RTLD_LAZY | RTLD_NOLOAD);
        if (!alsa) return false;
        Dl_info info{};
        void* symbol = dlsym(alsa, "snd_lib_error_set_handler");
        const bool found = symbol && dladdr(symbol, &info) && info.dli_fname;
        std::string path = found ? info.dli_fname : "";
        dlclose(alsa);
        const auto slash = path.rfind('/');
        if (slash == std::string::npos) return false;
        path = path.substr(0, slash) + "/alsa-lib/libasound_module_pcm_jack.so";
        return access(path.c_str(), F_OK) == 0;
#else
        return false;
#endif
    }

    void* jack_ = nullptr;

    // ".P." and a pid of up to seven digits and "." and a count leave this.
    static constexpr std::size_t kJackNameRoom = 16;

    // For good, and never given back: copies of this plug-in may probe at
    // once from several threads, and any of them may be unloaded while another
    // reads the name. The cut name is the process's from then on, reachable
    // through libc's own pointer; a later probe finds it short already.
    static void ShortenProgramName() {
#if defined(__linux__)
        const char* name = program_invocation_short_name;
        if (!name || std::strlen(name) <= kJackNameRoom) return;
        char* shortName = new char[kJackNameRoom + 1]{};
        std::memcpy(shortName, name, kJackNameRoom);
        program_invocation_short_name = shortName;
#endif
    }

    static void Install([[maybe_unused]] AlsaHandler alsaHandler,
                        [[maybe_unused]] JackHandler jackHandler) {
#if defined(__linux__)
        if (void* alsa = dlopen("libasound.so.2", RTLD_LAZY | RTLD_NOLOAD)) {
            if (auto set = reinterpret_cast<int (*)(AlsaHandler)>(
                    dlsym(alsa, "snd_lib_error_set_handler")))
                set(alsaHandler);
            dlclose(alsa);
        }
        if (void* jack = dlopen("libjack.so.0", RTLD_LAZY | RTLD_NOLOAD)) {
            for (const char* name : {"jack_set_error_function", "jack_set_info_function"})
                if (auto set = reinterpret_cast<void (*)(JackHandler)>(dlsym(jack, name)))
                    set(jackHandler);
            dlclose(jack);
        }
#endif
    }
};

}  // namespace out_ds
