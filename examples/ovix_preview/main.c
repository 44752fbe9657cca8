/* ovix_preview: shows a camera in a window, optionally graded by a .cube
 * LUT and with a line of text over the picture.
 *
 *     ovix_preview [options]
 *
 *   -c, --camera DEV     camera index or exact name (default 0)
 *   -s, --size WxH       requested capture size (default 1280x720)
 *   -f, --format NAME    YUY2, NV12, RGB24, RGB32 or MJPG (default YUY2)
 *       --lut FILE       grade the picture with this .cube 3D LUT
 *       --text TEXT      draw TEXT (UTF-8) in the top-left corner
 *       --seconds N      close after N seconds
 *
 *     camera --> [overlay port, with --text] --> render --> X11 window
 *
 * The overlay port draws the text into a copy of each frame on the CPU; the
 * render draws into the window with the GPU and applies the LUT there.
 * It runs until the window is closed, q and Enter are typed, or N seconds
 * have passed, and then prints how many frames the render showed.
 * Exit codes: 0 shown, 1 no display or a call failed, 2 a usage error. */
#define _POSIX_C_SOURCE 200809L /* clock_gettime, nanosleep, sigaction, strcasecmp */
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include "ovixcapture.h"

/* Frames the render has shown; written on the camera's delivering thread,
 * read after the camera is stopped. */
static long long g_shown = 0;

static void OnShown(const OvixVideoFrame* frame, void* user) {
    (void)frame;
    (void)user;
    ++g_shown;
}

static const char* const kFormatNames[] = {"UNKNOWN", "YUY2", "NV12", "RGB24", "RGB32", "MJPG", "H264"};

static int ParseFormat(const char* s) {
    for (int f = OVIX_FORMAT_YUY2; f <= OVIX_FORMAT_H264; ++f)
        if (strcasecmp(s, kFormatNames[f]) == 0) return f;
    return 0;
}

/* A whole number from min to 100000; 0 when s is something else. */
static int ParseNumber(const char* s, int min, int* out) {
    char* end = NULL;
    const long v = strtol(s, &end, 10);
    if (end == s || *end != '\0' || v < min || v > 100000) return 0;
    *out = (int)v;
    return 1;
}

/* A camera given by index or by its exact name; -1 when there is none. */
static int FindCamera(const char* arg) {
    int index = -1;
    if (ParseNumber(arg, 0, &index)) return index < OVIX_GetVideoDeviceCount() ? index : -1;
    for (int i = 0; i < OVIX_GetVideoDeviceCount(); ++i) {
        OvixDeviceInfo d;
        if (OVIX_GetVideoDeviceInfo(i, &d) == OVIX_OK && strcmp(d.name, arg) == 0) return i;
    }
    return -1;
}

/* UTF-8 to zero-terminated UTF-16, cut to fit `size` units; paths and
 * overlay texts cross the interface as UTF-16. Bad bytes become U+FFFD. */
static void ToUtf16(const char* s, OvixWChar* out, size_t size) {
    const unsigned char* p = (const unsigned char*)s;
    size_t n = 0;
    while (*p && n + 2 < size) {
        uint32_t c = *p++;
        int more = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
        if (c >= 0x80 && more == 0) c = 0xFFFD;
        if (more) c &= 0x3Fu >> more; /* the lead byte's payload bits */
        for (; more > 0; --more, ++p) {
            if ((*p & 0xC0) != 0x80) {
                c = 0xFFFD;
                break;
            }
            c = c << 6 | (*p & 0x3F);
        }
        if (c > 0xFFFF) {
            c -= 0x10000;
            out[n++] = (OvixWChar)(0xD800 + (c >> 10));
            c = 0xDC00 + (c & 0x3FF);
        }
        out[n++] = (OvixWChar)c;
    }
    out[n] = 0;
}

typedef struct Window {
    xcb_connection_t* connection;
    xcb_window_t id;
    xcb_atom_t deleteAtom; /* sent by the window manager when the user closes it */
} Window;

static xcb_atom_t Atom(xcb_connection_t* c, const char* name) {
    xcb_intern_atom_reply_t* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, (uint16_t)strlen(name), name), NULL);
    const xcb_atom_t atom = r ? r->atom : XCB_ATOM_NONE;
    free(r);
    return atom;
}

/* A mapped top-level window of width x height; 0 when there is no X server. */
static int OpenWindow(Window* w, int width, int height) {
    w->connection = xcb_connect(NULL, NULL);
    if (xcb_connection_has_error(w->connection)) {
        xcb_disconnect(w->connection);
        w->connection = NULL;
        return 0;
    }
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(w->connection)).data;
    w->id = xcb_generate_id(w->connection);
    const uint32_t values[] = {screen->black_pixel, XCB_EVENT_MASK_STRUCTURE_NOTIFY};
    xcb_create_window(w->connection, XCB_COPY_FROM_PARENT, w->id, screen->root, 0, 0, (uint16_t)width,
                      (uint16_t)height, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
    xcb_change_property(w->connection, XCB_PROP_MODE_REPLACE, w->id, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, 12,
                        "ovix_preview");
    w->deleteAtom = Atom(w->connection, "WM_DELETE_WINDOW");
    xcb_change_property(w->connection, XCB_PROP_MODE_REPLACE, w->id, Atom(w->connection, "WM_PROTOCOLS"),
                        XCB_ATOM_ATOM, 32, 1, &w->deleteAtom);
    xcb_map_window(w->connection, w->id);
    xcb_flush(w->connection);
    return 1;
}

/* 1 once the user has closed the window (or the server went away). */
static int WindowClosed(Window* w) {
    if (xcb_connection_has_error(w->connection)) return 1;
    int closed = 0;
    for (xcb_generic_event_t* e; (e = xcb_poll_for_event(w->connection)) != NULL; free(e)) {
        const int type = e->response_type & 0x7F;
        if (type == XCB_DESTROY_NOTIFY) closed = 1;
        if (type == XCB_CLIENT_MESSAGE && ((xcb_client_message_event_t*)e)->data.data32[0] == w->deleteAtom)
            closed = 1;
    }
    return closed;
}

static double Now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static int Usage(FILE* to, int code) {
    fprintf(to, "usage: ovix_preview [-c DEV] [-s WxH] [-f FORMAT] [--lut FILE.cube] [--text TEXT] [--seconds N]\n"
                "  DEV is an index or an exact name from ovix_list_devices; FORMAT is YUY2, NV12, RGB24, RGB32 or MJPG.\n");
    return code;
}

#define CHECK(call)                                                                    \
    do {                                                                               \
        if (ok && (result = (call)) != OVIX_OK) {                                      \
            fprintf(stderr, "ovix_preview: %s failed (result %d)\n", #call, result); \
            ok = 0;                                                                    \
        }                                                                              \
    } while (0)

int main(int argc, char** argv) {
    const char* camera = "0";
    const char* lut = NULL;
    const char* text = NULL;
    int width = 1280, height = 720, format = OVIX_FORMAT_YUY2, seconds = 0;
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : NULL;
        int ok = v != NULL;
        if (strcmp(a, "-h") == 0 || strcmp(a, "--help") == 0) return Usage(stdout, 0);
        if (!ok) return Usage(stderr, 2);
        if (strcmp(a, "-c") == 0 || strcmp(a, "--camera") == 0) camera = v;
        else if (strcmp(a, "--lut") == 0) lut = v;
        else if (strcmp(a, "--text") == 0) text = v;
        else if (strcmp(a, "-s") == 0 || strcmp(a, "--size") == 0) {
            char extra;
            ok = sscanf(v, "%dx%d%c", &width, &height, &extra) == 2 && width > 0 && height > 0;
        } else if (strcmp(a, "-f") == 0 || strcmp(a, "--format") == 0) {
            format = ParseFormat(v); /* the render draws pictures, not H.264 samples */
            ok = format != 0 && format != OVIX_FORMAT_H264;
        }
        else if (strcmp(a, "--seconds") == 0) ok = ParseNumber(v, 1, &seconds);
        else ok = 0;
        if (!ok) return Usage(stderr, 2);
        ++i;
    }

    Window window;
    if (!OpenWindow(&window, 960, 540)) {
        fprintf(stderr, "ovix_preview: cannot connect to the X server (is DISPLAY set?)\n");
        return 1;
    }
    int result = OVIX_Init();
    if (result != OVIX_OK) {
        fprintf(stderr, "ovix_preview: OVIX_Init failed (result %d)\n", result);
        xcb_disconnect(window.connection);
        return 1;
    }
    int ok = 1;
    const int cameraIndex = FindCamera(camera);
    if (cameraIndex < 0) {
        fprintf(stderr, "ovix_preview: no camera \"%s\" (see ovix_list_devices)\n", camera);
        ok = 0;
    }

    OvixPortHandle input = OVIX_CreateVideoInput();
    OvixPortHandle render = OVIX_CreateVideoRender((void*)(uintptr_t)window.id);
    OvixPortHandle osd = text ? OVIX_CreateVideoOsd() : NULL;
    if (ok && (!input || !render || (text && !osd))) {
        fprintf(stderr, "ovix_preview: creating the ports failed\n");
        ok = 0;
    }
    CHECK(OVIX_SetVideoInputDevice(input, cameraIndex));
    CHECK(OVIX_SetVideoInputFormat(input, width, height, 30, format));
    CHECK(OVIX_SetVideoFrameCallback(render, OnShown, NULL));
    if (lut) {
        OvixWChar path[OVIX_PATH_SIZE];
        ToUtf16(lut, path, OVIX_PATH_SIZE);
        /* Loading reads and checks the file now; the config switches it on. */
        CHECK(OVIX_LoadVideoRenderCubeFile(render, path));
        OvixColorConfig grade;
        memset(&grade, 0, sizeof grade);
        grade.processor = 1;
        grade.enable = 1;
        grade.strength = 1.0f;
        CHECK(OVIX_SetVideoRenderLutConfig(render, &grade));
    }
    if (text) {
        OvixOsdItem item;
        memset(&item, 0, sizeof item); /* colour 0: white; background 0: half-transparent black */
        item.id = 1;
        item.visible = 1;
        item.x = 24;
        item.y = 24;
        item.opacity = 1.0f;
        item.size = 40;
        ToUtf16(text, item.text, OVIX_OSD_TEXT_SIZE);
        CHECK(OVIX_AddVideoOsdText(osd, &item));
        CHECK(OVIX_Connect(input, osd));
        CHECK(OVIX_ConnectVideoOsdOutput(osd, 1, render)); /* output 1: frames with the text drawn in */
    } else {
        CHECK(OVIX_Connect(input, render));
    }
    CHECK(OVIX_Start(input));

    const char* why = "";
    const double begin = Now();
    if (ok) {
        printf("showing camera %d (%dx%d %s)%s%s%s%s; close the window or type q and Enter to stop\n", cameraIndex,
               width, height, kFormatNames[format], lut ? " through " : "", lut ? lut : "", text ? " with " : "",
               text ? "a text" : "");
        fflush(stdout);
        int watchStdin = 1;
        for (;;) {
            if (seconds > 0 && Now() - begin >= seconds) {
                why = "time is up";
                break;
            }
            if (WindowClosed(&window)) {
                why = "the window was closed";
                break;
            }
            struct pollfd in = {STDIN_FILENO, POLLIN, 0};
            char key = 0;
            if (poll(&in, watchStdin ? 1 : 0, 100) > 0) {
                const ssize_t n = read(STDIN_FILENO, &key, 1);
                if (n <= 0) watchStdin = 0; /* end of input: only the window and the time remain */
                if (n == 1 && key == 'q') {
                    why = "q was typed";
                    break;
                }
            }
        }
    }
    if (input) OVIX_Stop(input); /* joins the delivering thread: g_shown is final */
    const double elapsed = Now() - begin;
    if (ok) printf("%s: the render showed %lld frames in %.1f s\n", why, g_shown, elapsed);
    if (ok && g_shown == 0) fprintf(stderr, "ovix_preview: no frame reached the window\n");
    if (input) OVIX_DestroyPort(input);
    if (osd) OVIX_DestroyPort(osd);
    if (render) OVIX_DestroyPort(render);
    OVIX_Shutdown();
    xcb_disconnect(window.connection);
    return ok && g_shown > 0 ? 0 : 1;
}
