/* Writers of 32-bit B, G, R, A pictures (alpha ignored, rows top-down) as
 * image files. Each returns 1 on success, 0 when the file could not be
 * written. */
#ifndef OVIX_SNAPSHOT_IMAGE_FILE_H
#define OVIX_SNAPSHOT_IMAGE_FILE_H

#include <stdint.h>

/* A 24-bit uncompressed BMP. */
int WriteBmp(const char* path, const uint8_t* bgra, int width, int height, int stride);

/* A baseline JPEG (JFIF, 4:4:4, quality about 90). */
int WriteJpeg(const char* path, const uint8_t* bgra, int width, int height, int stride);

#endif
