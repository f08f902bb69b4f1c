// The application-wide message hook. Every message the GUI thread takes from
// its queue (the platform layer's posted messages) is first offered to the
// hook; one the hook marks Handled is not dispatched.
#pragma once

#include <functional>

#include "Platform.h"

using TMessageEvent = std::function<void(MSG& Msg, bool& Handled)>;

// Installs the hook (an empty one removes it). Needs the application object.
// Messages are taken from the queue also while no hook is installed.
void SetApplicationMessageHook(TMessageEvent Hook);
