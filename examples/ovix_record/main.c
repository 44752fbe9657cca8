/* ovix_record: records a camera and a microphone into an MP4 file.
 *
 *     ovix_record [options] [-o FILE]
 *
 *   -c, --camera DEV     camera index or exact name (default 0)
 *   -m, --mic DEV        microphone index or exact name (default 0)
 *       --no-audio       record the picture only
 *   -s, --size WxH       requested capture size (default 1280x720)
 *   -r, --fps N          requested frame rate (default 30)
 *   -f, --format NAME    YUY2, NV12, RGB24, RGB32, MJPG or H264 (default YUY2)
 *   -t, --seconds N      stop after N seconds (default: run until Ctrl-C)
 *   -o, --output FILE    the MP4 file (default ovix_record.mp4)
 *
 * The camera and the microphone both feed one recorder port, which encodes
 * the picture to H.264 (or writes a camera's H.264 unchanged) and the sound
 * to AAC. A progress line is printed once a second. Ctrl-C (SIGINT) or
 * SIGTERM ends the recording early; the file is finalised either way.
 * The camera runs at the highest rate the chosen format offers, which may
 * be above -r; the recorder keeps -r and counts the frames it leaves out as
 * dropped.
 * Exit codes: 0 recorded, 1 a library call failed or nothing was recorded,
 * 2 a usage error. */
#define _POSIX_C_SOURCE 200809L /* clock_gettime, nanosleep, sigaction, strcasecmp */
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "ovixcapture.h"

/* Set by the signal handler, read by the main loop; the library is never
 * called from the handler. */
static volatile sig_atomic_t g_stop = 0;

static void OnSignal(int signo) {
    (void)signo;
    g_stop = 1;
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

/* A device given by index or by its exact name; -1 when there is none. */
static int FindDevice(const char* arg, int (*count)(void), int (*info)(int, OvixDeviceInfo*)) {
    int index = -1;
    if (ParseNumber(arg, 0, &index)) return index < count() ? index : -1;
    for (int i = 0; i < count(); ++i) {
        OvixDeviceInfo d;
        if (info(i, &d) == OVIX_OK && strcmp(d.name, arg) == 0) return i;
    }
    return -1;
}

static double Now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static void SleepMs(int ms) {
    struct timespec t = {ms / 1000, (long)(ms % 1000) * 1000000L};
    nanosleep(&t, NULL); /* a signal may cut it short: the loop checks again */
}

static long long FileSize(const char* path) {
    struct stat st;
    return stat(path, &st) == 0 ? (long long)st.st_size : 0;
}

static int Usage(FILE* to, int code) {
    fprintf(to,
            "usage: ovix_record [-c DEV] [-m DEV] [--no-audio] [-s WxH] [-r FPS] [-f FORMAT] [-t SECONDS] [-o FILE]\n"
            "  DEV is an index or an exact name from ovix_list_devices; FORMAT is YUY2, NV12, RGB24, RGB32,\n"
            "  MJPG or H264; without -t it records until Ctrl-C.\n");
    return code;
}

/* Reports a failed library call; 0 so that it can end a chain of calls. */
static int Failed(const char* call, int result) {
    fprintf(stderr, "ovix_record: %s failed (result %d)\n", call, result);
    return 0;
}

#define CALL(expr) ((result = (expr)) == OVIX_OK || Failed(#expr, result))

int main(int argc, char** argv) {
    const char* camera = "0";
    const char* mic = "0";
    const char* output = "ovix_record.mp4";
    int audioOn = 1, width = 1280, height = 720, fps = 30, format = OVIX_FORMAT_YUY2, seconds = 0;
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : NULL;
        int ok = 1;
        if (strcmp(a, "-h") == 0 || strcmp(a, "--help") == 0) return Usage(stdout, 0);
        if (strcmp(a, "--no-audio") == 0) {
            audioOn = 0;
            continue;
        }
        if (!v) return Usage(stderr, 2);
        if (strcmp(a, "-c") == 0 || strcmp(a, "--camera") == 0) camera = v;
        else if (strcmp(a, "-m") == 0 || strcmp(a, "--mic") == 0) mic = v;
        else if (strcmp(a, "-o") == 0 || strcmp(a, "--output") == 0) output = v;
        else if (strcmp(a, "-s") == 0 || strcmp(a, "--size") == 0) {
            char extra;
            ok = sscanf(v, "%dx%d%c", &width, &height, &extra) == 2 && width > 0 && height > 0;
        } else if (strcmp(a, "-r") == 0 || strcmp(a, "--fps") == 0) ok = ParseNumber(v, 1, &fps);
        else if (strcmp(a, "-f") == 0 || strcmp(a, "--format") == 0) ok = (format = ParseFormat(v)) != 0;
        else if (strcmp(a, "-t") == 0 || strcmp(a, "--seconds") == 0) ok = ParseNumber(v, 1, &seconds);
        else ok = 0;
        if (!ok) return Usage(stderr, 2);
        ++i;
    }

    int result = OVIX_Init();
    if (result != OVIX_OK) {
        fprintf(stderr, "ovix_record: OVIX_Init failed (result %d)\n", result);
        return 1;
    }
    const int cameraIndex = FindDevice(camera, OVIX_GetVideoDeviceCount, OVIX_GetVideoDeviceInfo);
    const int micIndex = audioOn ? FindDevice(mic, OVIX_GetAudioInputDeviceCount, OVIX_GetAudioInputDeviceInfo) : -1;
    OvixDeviceInfo cameraInfo, micInfo;
    if (cameraIndex < 0 || OVIX_GetVideoDeviceInfo(cameraIndex, &cameraInfo) != OVIX_OK) {
        fprintf(stderr, "ovix_record: no camera \"%s\" (see ovix_list_devices)\n", camera);
        OVIX_Shutdown();
        return 1;
    }
    if (audioOn && (micIndex < 0 || OVIX_GetAudioInputDeviceInfo(micIndex, &micInfo) != OVIX_OK)) {
        fprintf(stderr, "ovix_record: no microphone \"%s\" (see ovix_list_devices)\n", mic);
        OVIX_Shutdown();
        return 1;
    }

    /* camera --> recorder <-- microphone */
    OvixPortHandle video = OVIX_CreateVideoInput();
    OvixPortHandle audio = audioOn ? OVIX_CreateAudioInput() : NULL;
    OvixPortHandle recorder = OVIX_CreateRecorder(output);
    OvixRecorderConfig config;
    memset(&config, 0, sizeof config); /* empty path: the one given above; size 0: the camera's */
    config.inputFps = fps;
    config.audio = audioOn;
    config.inputMode = OVIX_RECORD_INPUT_AUTO;
    config.split = OVIX_RECORD_SPLIT_NONE;
    int ok = video && recorder && (audio || !audioOn);
    if (!ok) fprintf(stderr, "ovix_record: creating the ports failed\n");
    ok = ok && CALL(OVIX_SetRecorderConfig(recorder, &config));
    ok = ok && CALL(OVIX_SetVideoInputDevice(video, cameraIndex));
    ok = ok && CALL(OVIX_SetVideoInputFormat(video, width, height, fps, format));
    ok = ok && CALL(OVIX_Connect(video, recorder));
    if (audioOn) {
        ok = ok && CALL(OVIX_SetAudioInputDevice(audio, micIndex));
        ok = ok && CALL(OVIX_Connect(audio, recorder));
    }

    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, NULL);
    sigaction(SIGTERM, &sa, NULL);

    /* The recorder first, so that it takes the first frames. */
    ok = ok && CALL(OVIX_Start(recorder));
    if (audioOn) ok = ok && CALL(OVIX_Start(audio));
    ok = ok && CALL(OVIX_Start(video));
    if (ok) {
        printf("recording %s (%dx%d %s at %d fps)%s%s into %s; Ctrl-C stops", cameraInfo.name, width, height,
               kFormatNames[format], fps, audioOn ? " and " : "", audioOn ? micInfo.name : "", output);
        if (seconds > 0) printf(" (else %d s)", seconds);
        printf("\n");
        fflush(stdout);
    }

    /* On a terminal the line is rewritten in place, else one line a second. */
    const int tty = isatty(STDOUT_FILENO);
    const double begin = Now();
    double nextPrint = begin + 1.0;
    OvixRecorderStats stats;
    memset(&stats, 0, sizeof stats);
    while (ok && !g_stop && (seconds == 0 || Now() - begin < seconds)) {
        SleepMs(50);
        if (Now() < nextPrint) continue;
        nextPrint += 1.0;
        OVIX_GetRecorderStats(recorder, &stats);
        const double elapsed = Now() - begin;
        printf("%s%02d:%02d  frames %lld  dropped %lld  %lld KiB%s", tty ? "\r" : "", (int)elapsed / 60,
               (int)elapsed % 60, (long long)stats.encodedFrames, (long long)stats.droppedFrames,
               FileSize(output) / 1024, tty ? "" : "\n");
        fflush(stdout);
    }
    if (tty) printf("\n");
    if (g_stop) printf("stopping on a signal\n");

    if (video) OVIX_Stop(video);
    if (audio) OVIX_Stop(audio);
    /* A stop discards the frames still queued in the recorder: wait until
     * its worker has taken them (at most 2 s). */
    for (int64_t seen = -1, waited = 0; ok && waited < 2000; waited += 50) {
        OVIX_GetRecorderStats(recorder, &stats);
        if (stats.inputFrames == seen) break;
        seen = stats.inputFrames;
        SleepMs(50);
    }
    if (recorder) {
        result = OVIX_Stop(recorder); /* finalises the file */
        if (result != OVIX_OK) ok = Failed("OVIX_Stop(recorder)", result);
        OVIX_GetRecorderStats(recorder, &stats);
    }
    if (ok && stats.encodedFrames == 0) {
        fprintf(stderr, "ovix_record: no video frame was recorded (did the camera deliver?)\n");
        ok = 0;
    }
    if (ok)
        printf("wrote %s: %lld frames at %dx%d, %lld dropped, %lld bytes\n", output, (long long)stats.encodedFrames,
               stats.width, stats.height, (long long)stats.droppedFrames, FileSize(output));
    if (video) OVIX_DestroyPort(video);
    if (audio) OVIX_DestroyPort(audio);
    if (recorder) OVIX_DestroyPort(recorder);
    OVIX_Shutdown();
    return ok ? 0 : 1;
}
