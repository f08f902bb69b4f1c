/* A file manager's drop, as the X server carries it: drags local files to a
 * point of the screen with the XDND protocol (version 5) and drops them there.
 *
 *   xdnd_drop X Y FILE...
 *
 * X and Y are root-window coordinates. The target is the deepest window under
 * the point with the XdndAware property (or a top-level window below it that
 * has one). Exits 0 when the target took the drop and said it finished with
 * it, 1 when it refused, 2 on other failures. No pointer grab and no window
 * manager are needed: the positions travel in the messages themselves. */
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <time.h>

static Display* display;
static Atom XdndAware, XdndEnter, XdndPosition, XdndStatus, XdndDrop, XdndFinished, XdndLeave,
    XdndSelection, XdndActionCopy, UriList;

static int IsAware(Window w) {
    Atom type;
    int format;
    unsigned long items, after;
    unsigned char* data = NULL;
    if (XGetWindowProperty(display, w, XdndAware, 0, 1, False, AnyPropertyType, &type, &format,
                           &items, &after, &data) != Success)
        return 0;
    int aware = type != None && items > 0;
    if (data) XFree(data);
    return aware;
}

/* The XdndAware window under (x, y), searching down from the root. */
static Window TargetAt(int x, int y) {
    Window root = DefaultRootWindow(display), w = root, child, found = None;
    int wx, wy;
    while (XTranslateCoordinates(display, root, w, x, y, &wx, &wy, &child) && child != None) {
        w = child;
        if (IsAware(w)) found = w;
    }
    return found;
}

static void Send(Window target, Window source, Atom type, long l1, long l2, long l3, long l4) {
    XEvent e;
    memset(&e, 0, sizeof e);
    e.xclient.type = ClientMessage;
    e.xclient.display = display;
    e.xclient.window = target;
    e.xclient.message_type = type;
    e.xclient.format = 32;
    e.xclient.data.l[0] = (long)source;
    e.xclient.data.l[1] = l1;
    e.xclient.data.l[2] = l2;
    e.xclient.data.l[3] = l3;
    e.xclient.data.l[4] = l4;
    XSendEvent(display, target, False, NoEventMask, &e);
    XFlush(display);
}

static double Now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

/* The next event within the time left; 0 when none came. */
static int NextEvent(XEvent* e, double deadline) {
    while (!XPending(display)) {
        double left = deadline - Now();
        if (left <= 0) return 0;
        int fd = ConnectionNumber(display);
        fd_set fds;
        FD_ZERO(&fds);
        FD_SET(fd, &fds);
        struct timeval tv = {(time_t)left, (suseconds_t)((left - (time_t)left) * 1e6)};
        select(fd + 1, &fds, NULL, NULL, &tv);
    }
    XNextEvent(display, e);
    return 1;
}

int main(int argc, char** argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: xdnd_drop X Y FILE...\n");
        return 2;
    }
    const int x = atoi(argv[1]), y = atoi(argv[2]);
    display = XOpenDisplay(NULL);
    if (!display) {
        fprintf(stderr, "xdnd_drop: no X display\n");
        return 2;
    }
#define ATOM(name) name = XInternAtom(display, #name, False)
    ATOM(XdndAware); ATOM(XdndEnter); ATOM(XdndPosition); ATOM(XdndStatus); ATOM(XdndDrop);
    ATOM(XdndFinished); ATOM(XdndLeave); ATOM(XdndSelection); ATOM(XdndActionCopy);
    UriList = XInternAtom(display, "text/uri-list", False);

    /* The files as text/uri-list: file:// URLs, CR LF after each. Names are
     * taken as they are (the tests use plain ones). */
    size_t size = 1;
    for (int i = 3; i < argc; ++i) size += strlen(argv[i]) + 10;
    char* uris = calloc(size, 1);
    for (int i = 3; i < argc; ++i) {
        strcat(uris, "file://");
        strcat(uris, argv[i]);
        strcat(uris, "\r\n");
    }

    Window source = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
    XSetSelectionOwner(display, XdndSelection, source, CurrentTime);
    Window target = TargetAt(x, y);
    if (target == None) {
        fprintf(stderr, "xdnd_drop: no window takes drops at %d,%d\n", x, y);
        return 2;
    }

    Send(target, source, XdndEnter, 5L << 24, (long)UriList, None, None);
    Send(target, source, XdndPosition, 0, ((long)x << 16) | (y & 0xFFFF), CurrentTime,
         (long)XdndActionCopy);

    int accepted = -1, finished = -1;
    const double deadline = Now() + 10;
    XEvent e;
    while (finished < 0 && NextEvent(&e, deadline)) {
        if (e.type == ClientMessage && e.xclient.message_type == XdndStatus) {
            if (accepted >= 0) continue; /* later statuses repeat the answer */
            accepted = e.xclient.data.l[1] & 1;
            if (!accepted) {
                Send(target, source, XdndLeave, 0, 0, 0, 0);
                break;
            }
            Send(target, source, XdndDrop, 0, CurrentTime, 0, 0);
        } else if (e.type == ClientMessage && e.xclient.message_type == XdndFinished) {
            finished = e.xclient.data.l[1] & 1;
        } else if (e.type == SelectionRequest) {
            XSelectionRequestEvent* r = &e.xselectionrequest;
            XEvent reply;
            memset(&reply, 0, sizeof reply);
            reply.xselection.type = SelectionNotify;
            reply.xselection.display = display;
            reply.xselection.requestor = r->requestor;
            reply.xselection.selection = r->selection;
            reply.xselection.target = r->target;
            reply.xselection.time = r->time;
            reply.xselection.property = None;
            if (r->target == UriList) {
                Atom property = r->property != None ? r->property : r->target;
                XChangeProperty(display, r->requestor, property, UriList, 8, PropModeReplace,
                                (unsigned char*)uris, (int)strlen(uris));
                reply.xselection.property = property;
            }
            XSendEvent(display, r->requestor, False, NoEventMask, &reply);
            XFlush(display);
        }
    }
    XCloseDisplay(display);
    free(uris);
    if (accepted == 0) {
        fprintf(stderr, "xdnd_drop: the target refused the drop\n");
        return 1;
    }
    if (finished < 0) {
        fprintf(stderr, "xdnd_drop: no answer from the target\n");
        return 2;
    }
    return finished ? 0 : 1;
}
