/* ovix_play: plays a media file into a window and the default speaker.
 *
 *     ovix_play FILE [--seconds N] [--no-window]
 *
 * The file source's video output goes to a video render in an X11 window of
 * its own (when $DISPLAY names a server and --no-window is not given; else
 * the render only converts), its audio output to an audio render on the
 * default playback endpoint. The position is printed once a second. Keys
 * (then Enter): p pause/resume, f ten seconds forward, b ten seconds back,
 * q quit. It ends at the end of the file, after N seconds, or on q.
 * Exit codes: 0 played to the end (or the time/quit asked for), 1 the file
 * could not be played, 2 a usage error. */
#include <fcntl.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include "ovixcapture.h"

static volatile int g_ended = 0;
static volatile int g_failed = 0;
static volatile int64_t g_failure = 0;

static void OnEvent(OvixPortHandle source, const OvixFileSourceEvent* e, void* user) {
    (void)source;
    (void)user;
    if (e->type == OVIX_FILE_EVENT_END) g_ended = 1;
    if (e->type == OVIX_FILE_EVENT_ERROR) {
        g_failure = e->detail;
        g_failed = 1;
    }
}

/* A top-level window of width x height, mapped; 0 when there is no server. */
static uint32_t OpenWindow(xcb_connection_t** out, int width, int height) {
    xcb_connection_t* c = xcb_connect(NULL, NULL);
    if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        return 0;
    }
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const uint32_t id = xcb_generate_id(c);
    const uint32_t values[] = {screen->black_pixel};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, id, screen->root, 0, 0, (uint16_t)width, (uint16_t)height, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL, values);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, id, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, 9, "ovix_play");
    xcb_map_window(c, id);
    xcb_flush(c);
    *out = c;
    return id;
}

static double Now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + t.tv_nsec / 1e9;
}

int main(int argc, char** argv) {
    const char* file = NULL;
    double seconds = 0;
    int window = 1;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
            seconds = atof(argv[++i]);
        } else if (strcmp(argv[i], "--no-window") == 0) {
            window = 0;
        } else if (argv[i][0] != '-' && !file) {
            file = argv[i];
        } else {
            file = NULL;
            break;
        }
    }
    if (!file) {
        fprintf(stderr, "usage: ovix_play FILE [--seconds N] [--no-window]\n");
        return 2;
    }
    if (OVIX_Init() != OVIX_OK) {
        fprintf(stderr, "ovix_play: the library did not start\n");
        return 1;
    }

    OvixFileSourceConfig cfg;
    memset(&cfg, 0, sizeof cfg);
    /* The path as UTF-16 (ASCII and Latin-1 names pass unchanged; this
     * example does not decode other UTF-8). */
    for (size_t i = 0; file[i] && i + 1 < OVIX_PATH_SIZE; ++i) cfg.path[i] = (OvixWChar)(unsigned char)file[i];
    OvixPortHandle source = OVIX_CreateFileSource(&cfg);
    if (!source) {
        fprintf(stderr, "ovix_play: cannot create a file source for %s\n", file);
        OVIX_Shutdown();
        return 1;
    }
    OVIX_FileSourceSetEventCallback(source, OnEvent, NULL);

    xcb_connection_t* x = NULL;
    const uint32_t xid = window ? OpenWindow(&x, 960, 540) : 0;
    OvixPortHandle video = OVIX_CreateVideoRender(xid ? (void*)(uintptr_t)xid : NULL);
    OvixPortHandle audio = OVIX_CreateAudioRender();
    OVIX_SetAudioRenderDefaultDevice(audio);
    OVIX_Connect(OVIX_FileSourceGetVideoOutput(source), video);
    OVIX_Connect(OVIX_FileSourceGetAudioOutput(source), audio);
    OVIX_Start(audio);

    const int started = OVIX_Start(source);
    if (started != OVIX_OK) {
        fprintf(stderr, "ovix_play: cannot play %s (result %d)\n", file, started);
        g_failed = 1;
    }
    OvixFileSourceInfo info;
    memset(&info, 0, sizeof info);
    const double begin = Now();
    double nextPrint = begin;
    int paused = 0, quit = 0, printedInfo = 0;
    fcntl(0, F_SETFL, fcntl(0, F_GETFL) | O_NONBLOCK);
    while (!g_ended && !g_failed && !quit && (seconds <= 0 || Now() - begin < seconds)) {
        struct pollfd in = {0, POLLIN, 0};
        if (poll(&in, 1, 100) > 0 && (in.revents & POLLIN)) {
            char keys[64];
            const ssize_t n = read(0, keys, sizeof keys);
            for (ssize_t i = 0; i < n; ++i) {
                int64_t position = 0;
                OVIX_FileSourceGetPosition(source, &position);
                if (keys[i] == 'p') OVIX_FileSourcePause(source, paused = !paused);
                if (keys[i] == 'f') OVIX_FileSourceSeek(source, position + 100000000LL);
                if (keys[i] == 'b') OVIX_FileSourceSeek(source, position > 100000000LL ? position - 100000000LL : 0);
                if (keys[i] == 'q') quit = 1;
            }
        }
        if (!printedInfo && OVIX_FileSourceGetInfo(source, &info) == OVIX_OK) {
            printf("%s: %.2f s, video %s %dx%d at %d/%d, audio %s %d Hz %d ch\n", file, info.duration / 1e7,
                   info.hasVideo ? "yes" : "no", info.width, info.height, info.frameRateNumerator,
                   info.frameRateDenominator, info.hasAudio ? "yes" : "no", info.sampleRate, info.channels);
            printedInfo = 1;
        }
        if (Now() >= nextPrint) {
            int64_t position = 0;
            OVIX_FileSourceGetPosition(source, &position);
            printf("position %.1f s%s\n", position / 1e7, paused ? " (paused)" : "");
            fflush(stdout);
            nextPrint += 1.0;
        }
    }
    if (g_failed && started == OVIX_OK)
        fprintf(stderr, "ovix_play: playing %s failed (result 0x%08X)\n", file, (unsigned)(uint32_t)g_failure);
    if (g_ended) printf("end of %s\n", file);

    OVIX_Stop(source);
    OVIX_Stop(audio);
    OVIX_DestroyPort(source);
    OVIX_DestroyPort(video);
    OVIX_DestroyPort(audio);
    OVIX_Shutdown();
    if (x) xcb_disconnect(x);
    return g_failed ? 1 : 0;
}
