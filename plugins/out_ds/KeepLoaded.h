// Work left to a thread of its own that keeps this copy of the plug-in loaded
// until it ends: a host that unloads the copy meanwhile unloads it only once
// the thread is done, so no code of the copy is taken from under it.
#pragma once

#include <functional>

namespace out_ds {

// Returns once the thread holds the copy; `work` runs there. Without a thread
// to be had, it runs here.
void RunKeepingTheCopyLoaded(std::function<void()> work);

}  // namespace out_ds
