// Recording what the program plays on Linux: a PulseAudio null sink of the
// test's own (through PULSE_SINK, so nothing else playing on the server
// reaches it), its monitor recorded by parecord, and a sound server of the
// test's own that it may kill. ToneAnalysis.h measures what was recorded.
// NullSink and Recorder need PULSE_SERVER; the test command starts the server.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ToneAnalysis.h"

namespace soundtest {

inline std::string Shell(const std::string& command) {
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[256];
        while (fgets(buffer, sizeof buffer, pipe)) out += buffer;
        pclose(pipe);
    }
    return out;
}

// A null sink of the test's own, made the default for streams this process
// opens from now on; removed with the object.
class NullSink {
public:
    NullSink() {
        static int count = 0;
        name_ = "orvalo_test_" + std::to_string(getpid()) + "_" + std::to_string(++count);
        const std::string module = Shell("pactl load-module module-null-sink sink_name=" + name_ +
                                         " rate=48000 norewinds=1");
        if (!module.empty()) module_ = std::stoi(module);
        if (module_ >= 0) setenv("PULSE_SINK", name_.c_str(), 1);
    }
    ~NullSink() {
        if (module_ >= 0) Shell("pactl unload-module " + std::to_string(module_));
        unsetenv("PULSE_SINK");
    }
    NullSink(const NullSink&) = delete;
    NullSink& operator=(const NullSink&) = delete;

    bool Ok() const { return module_ >= 0; }
    std::string Name() const { return name_; }
    std::string Monitor() const { return name_ + ".monitor"; }

private:
    std::string name_;
    int module_ = -1;
};

// The server's description of the stream whose application is name, or "".
inline std::string SinkInput(const std::string& name) {
    const std::string list = Shell("pactl list sink-inputs 2>/dev/null");
    for (std::size_t at = list.find("Sink Input #"); at != std::string::npos;) {
        const std::size_t next = list.find("Sink Input #", at + 1);
        const std::string block = list.substr(at, next == std::string::npos ? std::string::npos : next - at);
        if (block.find("application.name = \"" + name + "\"") != std::string::npos) return block;
        at = next;
    }
    return {};
}

// The value of a property in such a description, or "".
inline std::string Property(const std::string& block, const std::string& key) {
    const std::size_t at = block.find(key + " = \"");
    if (at == std::string::npos) return {};
    const std::size_t start = at + key.size() + 4;
    return block.substr(start, block.find('"', start) - start);
}

// parecord on a monitor into a WAV file, from Start until Stop.
class Recorder {
public:
    ~Recorder() { Stop(); }

    // True once the recording has begun to fill the file.
    bool Start(const std::string& monitor, const std::string& wav) {
        wav_ = wav;
        std::filesystem::remove(wav_);
        const char* argv[] = {"parecord", "--latency-msec=20", "-d", monitor.c_str(),
                              "--rate=44100", "--channels=2", "--format=s16le",
                              "--file-format=wav", wav_.c_str(), nullptr};
        if (posix_spawnp(&pid_, "parecord", nullptr, nullptr, const_cast<char**>(argv), ::environ) != 0)
            return false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        std::error_code ec;
        while (std::filesystem::file_size(wav_, ec) <= 8192 || ec) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    Recording Stop() {
        if (pid_ <= 0) return {};
        std::this_thread::sleep_for(std::chrono::milliseconds(150));  // the monitor lags a little
        kill(pid_, SIGINT);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return ReadWav(wav_);
    }

private:
    std::string wav_;
    pid_t pid_ = -1;
};

// A PulseAudio server of the test's own with one null sink, "out", for a test
// that kills its sound server; killed with the object.
class PrivatePulse {
public:
    PrivatePulse() {
        // In /tmp itself: a socket's path must stay short.
        std::string pattern = "/tmp/orvalo-pulseXXXXXX";
        if (mkdtemp(pattern.data())) dir_ = pattern;
    }
    ~PrivatePulse() {
        Kill();
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
        if (saved_) {
            setenv("PULSE_SERVER", saved_->first.c_str(), 1);
            if (!saved_->second.empty()) setenv("PULSE_SINK", saved_->second.c_str(), 1);
        }
    }
    PrivatePulse(const PrivatePulse&) = delete;
    PrivatePulse& operator=(const PrivatePulse&) = delete;

    // Starts the server; true once it answers.
    bool Start() {
        if (dir_.empty()) return false;
        const std::string home = "HOME=" + dir_, runtime = "XDG_RUNTIME_DIR=" + dir_,
                          config = "XDG_CONFIG_HOME=" + dir_;
        const std::string native =
            "--load=module-native-protocol-unix socket=" + Socket() + " auth-anonymous=1";
        const char* argv[] = {"env", "-u", "DISPLAY", home.c_str(), runtime.c_str(), config.c_str(),
                              "pulseaudio", "--daemonize=no", "--exit-idle-time=-1",
                              "--use-pid-file=no", "-n", "--realtime=no", "--high-priority=no",
                              "--load=module-null-sink sink_name=out rate=48000 norewinds=1",
                              native.c_str(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        const std::string log = dir_ + "/log";
        posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (posix_spawnp(&pid_, "env", &actions, nullptr, const_cast<char**>(argv), ::environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
            if (!Shell("pactl -s " + Server() + " info 2>/dev/null").empty()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    // Ends the server at once, as a crash would.
    void Kill() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        kill(pid_, SIGCONT);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

    // Stops the server as a hung one would (SIGSTOP), or lets it go on.
    void Hang() {
        if (pid_ > 0) kill(pid_, SIGSTOP);
    }
    void GoOn() {
        if (pid_ > 0) kill(pid_, SIGCONT);
    }

    // The streams playing on the server now (its sink inputs).
    int PlayingStreams() const {
        const std::string list = Shell("pactl -s " + Server() + " list short sink-inputs 2>/dev/null");
        return static_cast<int>(std::count(list.begin(), list.end(), '\n'));
    }
    // The first one's index, or "" when there is none.
    std::string FirstStream() const {
        const std::string list = Shell("pactl -s " + Server() + " list short sink-inputs 2>/dev/null");
        return list.substr(0, list.find_first_of("\t\n"));
    }

    // For PULSE_SERVER.
    std::string Server() const { return "unix:" + Socket(); }

    // Streams this process opens from now on go to this server's default
    // sink; the server and sink named before come back with the object.
    void UseForStreams() {
        if (!saved_) {
            const char* server = std::getenv("PULSE_SERVER");
            const char* sink = std::getenv("PULSE_SINK");
            saved_.emplace(server ? server : "", sink ? sink : "");
        }
        setenv("PULSE_SERVER", Server().c_str(), 1);
        unsetenv("PULSE_SINK");
    }

    // What the server said at its last start.
    std::string Log() const {
        std::ifstream in(dir_ + "/log");
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

private:
    std::string Socket() const { return dir_ + "/native"; }

    std::string dir_;
    pid_t pid_ = -1;
    std::optional<std::pair<std::string, std::string>> saved_;
};

}  // namespace soundtest
