#include "MessageHook.h"

#include <QCoreApplication>

#if defined(_WIN32)
#include <QAbstractNativeEventFilter>
#include <QByteArray>
#else
#include <QMetaObject>

#include <atomic>
#endif

namespace {

TMessageEvent& CurrentHook() {
    static TMessageEvent hook;
    return hook;
}

// The hook may replace itself while it runs: call a copy.
bool OfferToHook(MSG& msg) {
    bool handled = false;
    if (TMessageEvent hook = CurrentHook()) hook(msg, handled);
    return handled;
}

#if defined(_WIN32)

// Qt's Windows event loop, also inside modal dialogs, hands each message it
// takes from the queue to the native event filters before dispatching it.
class TNativeFilter : public QAbstractNativeEventFilter {
public:
    bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
        return type == "windows_generic_MSG" && OfferToHook(*static_cast<MSG*>(message));
    }
};

void InstallPump() {
    static TNativeFilter filter;
    static bool installed = false;
    if (installed) return;
    QCoreApplication::instance()->installNativeEventFilter(&filter);
    installed = true;
}

#else

// The platform layer's queue is not the one Qt's loop waits on: the posting
// thread wakes the GUI thread, which then takes every waiting message. One
// wake-up is enough for any number of posts until the drain starts.
std::atomic<bool> drainQueued{false};

void DrainMessageQueue() {
    drainQueued = false;
    MSG msg;
    while (PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE)) {
        // No window of the program handles a posted message itself: one the
        // hook leaves is dropped, as by a window procedure without a case for it.
        OfferToHook(msg);
    }
}

void WakeGuiThread(void*) {
    if (drainQueued.exchange(true)) return;
    if (QCoreApplication* app = QCoreApplication::instance())
        QMetaObject::invokeMethod(app, &DrainMessageQueue, Qt::QueuedConnection);
    else
        drainQueued = false;
}

void InstallPump() {
    platform::SetMessageWakeProc(&WakeGuiThread, nullptr);
    WakeGuiThread(nullptr);  // for what was posted before
}

#endif

}  // namespace

void SetApplicationMessageHook(TMessageEvent Hook) {
    CurrentHook() = std::move(Hook);
    InstallPump();
}
