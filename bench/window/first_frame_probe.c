/* Preloaded into both benchmarked programs: notes the wall-clock time at which the first picture
 * reaches the X server (Mesa's software OpenGL presents each swap with XShmPutImage or XPutImage;
 * smaller images put before it, such as GLFW's cursor, are not frames)
 * and writes it, in nanoseconds since the epoch, to the file named by FIRST_FRAME_FILE. */
#define _GNU_SOURCE
#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static int noted;

/* GLFW puts its 16 x 16 hidden cursor with XPutImage while it starts; a frame is larger. */
static void note_first_frame(unsigned int width, unsigned int height) {
    if (noted || width < 64 || height < 64) return;
    noted = 1;
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    const char* path = getenv("FIRST_FRAME_FILE");
    if (!path) return;
    FILE* out = fopen(path, "we");
    if (!out) return;
    fprintf(out, "%lld\n", (long long)now.tv_sec * 1000000000LL + now.tv_nsec);
    fclose(out);
}

Bool XShmPutImage(Display* d, Drawable w, GC gc, XImage* i, int sx, int sy, int dx, int dy,
                  unsigned int width, unsigned int height, Bool send_event) {
    static Bool (*next)(Display*, Drawable, GC, XImage*, int, int, int, int, unsigned int,
                        unsigned int, Bool);
    if (!next) *(void**)&next = dlsym(RTLD_NEXT, "XShmPutImage");
    note_first_frame(width, height);
    return next(d, w, gc, i, sx, sy, dx, dy, width, height, send_event);
}

int XPutImage(Display* d, Drawable w, GC gc, XImage* i, int sx, int sy, int dx, int dy,
              unsigned int width, unsigned int height) {
    static int (*next)(Display*, Drawable, GC, XImage*, int, int, int, int, unsigned int,
                       unsigned int);
    if (!next) *(void**)&next = dlsym(RTLD_NEXT, "XPutImage");
    note_first_frame(width, height);
    return next(d, w, gc, i, sx, sy, dx, dy, width, height);
}
