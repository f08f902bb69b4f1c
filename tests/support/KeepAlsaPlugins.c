/* Linked into the test programs of the AddressSanitizer build only.
 *
 * PortAudio's device probing makes ALSA load its plug-ins (pulse, jack, a52,
 * speex ...) and unload them again; what they and the libraries they pull in
 * allocated then belongs to code that is gone, and LeakSanitizer reports it
 * from "<unknown module>", where no suppression can name it. Kept loaded,
 * whatever they hold stays reachable, and a real leak of theirs is reported
 * with their names. Our own plug-ins are not touched: they load and unload as
 * always.
 *
 * The same for Qt's libraries, which the plug-ins' dialogs link on Linux: a
 * program without Qt of its own loads them with the first plug-in and would
 * unload them with the last, leaving what their initialisers allocated to
 * "<unknown module>". Once a plug-in has brought them in, they stay. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <string.h>

void* dlopen(const char* file, int flags) {
    static void* (*next)(const char*, int);
    /* POSIX's way to take a function from dlsym. */
    if (!next) *(void**)&next = dlsym(RTLD_NEXT, "dlopen");
    if (file && strstr(file, "/alsa-lib/")) flags |= RTLD_NODELETE;
    void* handle = next(file, flags);
    if (handle && file && strstr(file, ".dll")) next("libQt6Widgets.so.6", RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
    return handle;
}
