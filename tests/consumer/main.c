/* A program built outside the SDK's tree against an installed copy: it sees
 * only the public header and the shared library. Exits 0 when the library
 * starts and its version matches the header it was compiled with. */
#include <stdio.h>

#include <ovixcapture.h>

int main(void) {
    if (OVIX_Init() != OVIX_OK) {
        fprintf(stderr, "OVIX_Init failed\n");
        return 1;
    }
    printf("ovixcapture %s\n", OVIX_GetVersion());
    printf("video devices: %d\n", OVIX_GetVideoDeviceCount());
    int sameVersion = OVIX_GetApiVersion() == OVIX_API_VERSION;
    if (!sameVersion) {
        fprintf(stderr, "library version %d, header version %d\n", OVIX_GetApiVersion(), OVIX_API_VERSION);
    }
    OVIX_Shutdown();
    return sameVersion ? 0 : 1;
}
