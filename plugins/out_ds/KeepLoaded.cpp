// How a thread keeps its copy loaded:
// - On Windows it takes a reference of the module and gives it back as it
//   ends, with FreeLibraryAndExitThread, so that it never returns into code
//   that is gone.
// - With glibc, a copy with a thread-local destructor still to run is not
//   unloaded: the thread registers one before its work, and the copy stays
//   until the thread has ended. A dlclose of the copy meanwhile runs none of
//   its destructors; the next dlclose in the process after the thread's end
//   unloads it.
#include "KeepLoaded.h"

#include <memory>
#include <utility>

#if defined(_WIN32)
#include <windows.h>
#else
#include <future>
#include <system_error>
#include <thread>
#endif

namespace out_ds {

#if defined(_WIN32)

namespace {

struct Job {
    std::function<void()> work;
    HMODULE self = nullptr;
};

DWORD WINAPI RunJob(void* parameter) {
    HMODULE self = nullptr;
    {
        std::unique_ptr<Job> job(static_cast<Job*>(parameter));
        self = job->self;
        job->work();
    }
    FreeLibraryAndExitThread(self, 0);
}

}  // namespace

void RunKeepingTheCopyLoaded(std::function<void()> work) {
    auto job = std::make_unique<Job>();
    job->work = std::move(work);
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&RunJob),
                            &job->self)) {
        job->work();
        return;
    }
    HANDLE thread = CreateThread(nullptr, 0, &RunJob, job.get(), 0, nullptr);
    if (!thread) {
        FreeLibrary(job->self);
        job->work();
        return;
    }
    job.release();  // the thread's now
    CloseHandle(thread);
}

#else

namespace {

// Its destructor, run as the thread ends, is what holds the copy.
struct Hold {
    Hold() = default;
    ~Hold() { asm volatile("" ::: "memory"); }
};

}  // namespace

void RunKeepingTheCopyLoaded(std::function<void()> work) {
    auto shared = std::make_shared<std::function<void()>>(std::move(work));
    std::promise<void> held;
    std::future<void> heldFuture = held.get_future();
    try {
        std::thread([shared, &held] {
            thread_local Hold hold;
            (void)&hold;
            held.set_value();  // `held` is not touched after this
            (*shared)();
        }).detach();
    } catch (const std::system_error&) {
        (*shared)();
        return;
    }
    heldFuture.wait();
}

#endif

}  // namespace out_ds
