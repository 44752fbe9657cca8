/* ovix_snapshot: saves one frame of a camera as a BMP or JPEG file.
 *
 *     ovix_snapshot [options] FILE.bmp|FILE.jpg
 *
 *   -c, --camera DEV     camera index or exact name (default 0)
 *   -s, --size WxH       requested capture size (default 1280x720)
 *   -f, --format NAME    YUY2, NV12, RGB24, RGB32 or MJPG (default YUY2)
 *       --bmp, --jpeg    file type, whatever the extension says
 *   -w, --wait SECONDS   how long to wait for the first frame (default 5)
 *
 * The camera feeds a video render made without a window: it only converts
 * each frame to 32-bit BGRA and hands it to its frame callback, which keeps
 * a copy of the first one. That copy is the picture the file shows.
 * (OVIX_SaveVideoRenderSnapshot saves what a render has drawn into a
 * window; a render without a window never draws, so it would have nothing
 * to save.)
 * Exit codes: 0 saved, 1 no frame came or a call failed, 2 a usage error. */
#define _POSIX_C_SOURCE 200809L /* clock_gettime, nanosleep, sigaction, strcasecmp */
#include <errno.h>
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>

#include "image_file.h"
#include "ovixcapture.h"

/* The first converted frame, filled on the render's delivering thread. */
typedef struct Snapshot {
    pthread_mutex_t lock;
    pthread_cond_t arrived;
    uint8_t* pixels; /* width * 4 bytes a row */
    int width, height;
    int64_t frameIndex;
} Snapshot;

static void OnFrame(const OvixVideoFrame* frame, void* user) {
    Snapshot* s = (Snapshot*)user;
    if (frame->format != OVIX_FORMAT_RGB32) return;
    pthread_mutex_lock(&s->lock);
    if (!s->pixels) {
        uint8_t* copy = malloc((size_t)frame->width * 4 * (size_t)frame->height);
        for (int y = 0; copy && y < frame->height; ++y)
            memcpy(copy + (size_t)y * (size_t)frame->width * 4, frame->data[0] + (ptrdiff_t)y * frame->stride[0],
                   (size_t)frame->width * 4);
        s->pixels = copy;
        s->width = frame->width;
        s->height = frame->height;
        s->frameIndex = frame->frameIndex;
        pthread_cond_signal(&s->arrived);
    }
    pthread_mutex_unlock(&s->lock);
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

/* 1 BMP, 2 JPEG by the file name's extension, 0 for another one. */
static int TypeOfName(const char* path) {
    const char* dot = strrchr(path, '.');
    if (!dot) return 0;
    if (strcasecmp(dot, ".bmp") == 0) return 1;
    if (strcasecmp(dot, ".jpg") == 0 || strcasecmp(dot, ".jpeg") == 0) return 2;
    return 0;
}

static int Usage(FILE* to, int code) {
    fprintf(to, "usage: ovix_snapshot [-c DEV] [-s WxH] [-f FORMAT] [--bmp|--jpeg] [-w SECONDS] FILE.bmp|FILE.jpg\n"
                "  DEV is an index or an exact name from ovix_list_devices; FORMAT is YUY2, NV12, RGB24, RGB32 or MJPG.\n");
    return code;
}

int main(int argc, char** argv) {
    const char* camera = "0";
    const char* path = NULL;
    int width = 1280, height = 720, format = OVIX_FORMAT_YUY2, type = 0, wait = 5;
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : NULL;
        int ok = 1, takesValue = 1;
        if (strcmp(a, "-h") == 0 || strcmp(a, "--help") == 0) return Usage(stdout, 0);
        if (strcmp(a, "--bmp") == 0 || strcmp(a, "--jpeg") == 0) {
            type = a[2] == 'b' ? 1 : 2;
            takesValue = 0;
        } else if (a[0] != '-' && !path) {
            path = a;
            takesValue = 0;
        } else if (!v) {
            ok = 0;
        } else if (strcmp(a, "-c") == 0 || strcmp(a, "--camera") == 0) {
            camera = v;
        } else if (strcmp(a, "-s") == 0 || strcmp(a, "--size") == 0) {
            char extra;
            ok = sscanf(v, "%dx%d%c", &width, &height, &extra) == 2 && width > 0 && height > 0;
        } else if (strcmp(a, "-f") == 0 || strcmp(a, "--format") == 0) {
            /* H.264 samples are not pictures the render can convert. */
            format = ParseFormat(v);
            ok = format != 0 && format != OVIX_FORMAT_H264;
        } else if (strcmp(a, "-w") == 0 || strcmp(a, "--wait") == 0) {
            ok = ParseNumber(v, 1, &wait);
        } else {
            ok = 0;
        }
        if (!ok) return Usage(stderr, 2);
        i += takesValue;
    }
    if (!path) return Usage(stderr, 2);
    if (type == 0) type = TypeOfName(path);
    if (type == 0) {
        fprintf(stderr, "ovix_snapshot: %s: name the file .bmp or .jpg, or pass --bmp or --jpeg\n", path);
        return 2;
    }

    int result = OVIX_Init();
    if (result != OVIX_OK) {
        fprintf(stderr, "ovix_snapshot: OVIX_Init failed (result %d)\n", result);
        return 1;
    }
    const int cameraIndex = FindCamera(camera);
    if (cameraIndex < 0) {
        fprintf(stderr, "ovix_snapshot: no camera \"%s\" (see ovix_list_devices)\n", camera);
        OVIX_Shutdown();
        return 1;
    }

    /* camera --> render (no window, converts to RGB32) --> OnFrame */
    Snapshot snap;
    memset(&snap, 0, sizeof snap);
    pthread_mutex_init(&snap.lock, NULL);
    pthread_cond_init(&snap.arrived, NULL);
    OvixPortHandle input = OVIX_CreateVideoInput();
    OvixPortHandle render = OVIX_CreateVideoRender(NULL);
    const OvixVideoRenderConfig target = {0, 0, OVIX_FORMAT_RGB32}; /* size 0: the frame's own */
    const char* failed = NULL;
    if (!input || !render) failed = "creating the ports";
    else if ((result = OVIX_SetVideoInputDevice(input, cameraIndex)) != OVIX_OK) failed = "OVIX_SetVideoInputDevice";
    else if ((result = OVIX_SetVideoInputFormat(input, width, height, 30, format)) != OVIX_OK)
        failed = "OVIX_SetVideoInputFormat";
    else if ((result = OVIX_SetVideoRenderConfig(render, &target)) != OVIX_OK) failed = "OVIX_SetVideoRenderConfig";
    else if ((result = OVIX_SetVideoFrameCallback(render, OnFrame, &snap)) != OVIX_OK)
        failed = "OVIX_SetVideoFrameCallback";
    else if ((result = OVIX_Connect(input, render)) != OVIX_OK) failed = "OVIX_Connect";
    else if ((result = OVIX_Start(input)) != OVIX_OK) failed = "OVIX_Start";

    int saved = 0;
    if (failed) {
        fprintf(stderr, "ovix_snapshot: %s failed (result %d)\n", failed, result);
    } else {
        struct timespec deadline;
        clock_gettime(CLOCK_REALTIME, &deadline);
        deadline.tv_sec += wait;
        pthread_mutex_lock(&snap.lock);
        while (!snap.pixels && pthread_cond_timedwait(&snap.arrived, &snap.lock, &deadline) != ETIMEDOUT) {
        }
        pthread_mutex_unlock(&snap.lock);
    }
    if (input) OVIX_Stop(input); /* joins the delivering thread: snap is ours from here */
    if (!failed && !snap.pixels) {
        fprintf(stderr, "ovix_snapshot: no frame came from the camera within %d s\n", wait);
    } else if (snap.pixels) {
        saved = type == 1 ? WriteBmp(path, snap.pixels, snap.width, snap.height, snap.width * 4)
                          : WriteJpeg(path, snap.pixels, snap.width, snap.height, snap.width * 4);
        if (saved)
            printf("saved frame %lld of the camera, %dx%d, as %s %s\n", (long long)snap.frameIndex, snap.width,
                   snap.height, type == 1 ? "BMP" : "JPEG", path);
        else
            fprintf(stderr, "ovix_snapshot: cannot write %s\n", path);
    }
    if (input) OVIX_DestroyPort(input);
    if (render) OVIX_DestroyPort(render);
    OVIX_Shutdown();
    free(snap.pixels);
    pthread_cond_destroy(&snap.arrived);
    pthread_mutex_destroy(&snap.lock);
    return saved ? 0 : 1;
}
