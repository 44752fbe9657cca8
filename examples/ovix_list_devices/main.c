/* ovix_list_devices: prints every camera with the capture formats it
 * offers, and the audio capture and playback endpoints.
 *
 *     ovix_list_devices [-h|--help]
 *
 * The index in the first column is what OVIX_SetVideoInputDevice,
 * OVIX_SetAudioInputDevice and OVIX_SetAudioRenderDevice take. The device
 * records carry no default flag: OVIX_SetAudioRenderDefaultDevice plays on
 * the system's default endpoint whichever index that is.
 * Exit codes: 0 listed, 1 the library failed, 2 a usage error. */
#include <stdio.h>
#include <string.h>

#include "ovixcapture.h"

static const char* FormatName(int format) {
    static const char* const names[] = {"UNKNOWN", "YUY2", "NV12", "RGB24", "RGB32", "MJPG", "H264"};
    return format >= 0 && format <= 6 ? names[format] : "UNKNOWN";
}

typedef int (*CountFn)(void);
typedef int (*InfoFn)(int index, OvixDeviceInfo* out);

/* Prints one device list as a table; 0 when a record could not be read. */
static int PrintDevices(const char* title, CountFn count, InfoFn info, const char* infoName, int withFormats) {
    const int n = count();
    int nameWidth = (int)strlen("name");
    for (int i = 0; i < n; ++i) {
        OvixDeviceInfo d;
        if (info(i, &d) == OVIX_OK && (int)strlen(d.name) > nameWidth) nameWidth = (int)strlen(d.name);
    }
    printf("%s: %d\n", title, n);
    if (n == 0) return 1;
    printf("  %-3s %-*s  %s\n", "#", nameWidth, "name", "identity");
    for (int i = 0; i < n; ++i) {
        OvixDeviceInfo d;
        const int result = info(i, &d);
        if (result != OVIX_OK) {
            fprintf(stderr, "ovix_list_devices: %s(%d) failed (result %d)\n", infoName, i, result);
            return 0;
        }
        printf("  %-3d %-*s  %s\n", d.index, nameWidth, d.name, d.id);
        if (!withFormats) continue;
        /* The first call probes the device; its answer is cached. */
        const int caps = OVIX_GetVideoCapabilityCount(i);
        if (caps == 0) {
            printf("      (no capture formats listed)\n");
            continue;
        }
        printf("      %-11s %4s  %s\n", "size", "fps", "format");
        for (int k = 0; k < caps; ++k) {
            OvixVideoCapability c;
            const int got = OVIX_GetVideoCapability(i, k, &c);
            if (got != OVIX_OK) {
                fprintf(stderr, "ovix_list_devices: OVIX_GetVideoCapability(%d, %d) failed (result %d)\n", i, k, got);
                return 0;
            }
            char size[24];
            snprintf(size, sizeof size, "%dx%d", c.width, c.height);
            if (c.fps > 0)
                printf("      %-11s %4d  %s\n", size, c.fps, FormatName(c.format));
            else
                printf("      %-11s %4s  %s\n", size, "-", FormatName(c.format));
        }
    }
    return 1;
}

int main(int argc, char** argv) {
    if (argc > 1) {
        const int help = argc == 2 && (strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "--help") == 0);
        fprintf(help ? stdout : stderr, "usage: ovix_list_devices [-h|--help]\n");
        return help ? 0 : 2;
    }
    const int init = OVIX_Init();
    if (init != OVIX_OK) {
        fprintf(stderr, "ovix_list_devices: OVIX_Init failed (result %d)\n", init);
        return 1;
    }
    printf("ovixcapture %s\n\n", OVIX_GetVersion());
    int ok = PrintDevices("cameras", OVIX_GetVideoDeviceCount, OVIX_GetVideoDeviceInfo, "OVIX_GetVideoDeviceInfo", 1);
    printf("\n");
    ok = ok && PrintDevices("audio capture endpoints", OVIX_GetAudioInputDeviceCount, OVIX_GetAudioInputDeviceInfo,
                            "OVIX_GetAudioInputDeviceInfo", 0);
    printf("\n");
    ok = ok && PrintDevices("audio playback endpoints", OVIX_GetAudioRenderDeviceCount, OVIX_GetAudioRenderDeviceInfo,
                            "OVIX_GetAudioRenderDeviceInfo", 0);
    OVIX_Shutdown();
    return ok ? 0 : 1;
}
