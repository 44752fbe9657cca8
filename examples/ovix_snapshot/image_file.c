/* BMP and baseline JPEG writers, small enough to read in one sitting. The
 * JPEG side uses the example tables of the JPEG standard (luminance
 * quantisation and Huffman tables, shared by all three components) and a
 * plain floating-point DCT. */
#include "image_file.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>

static void Put16le(FILE* f, unsigned v) {
    fputc((int)(v & 0xFF), f);
    fputc((int)(v >> 8 & 0xFF), f);
}

static void Put32le(FILE* f, uint32_t v) {
    Put16le(f, v & 0xFFFF);
    Put16le(f, v >> 16);
}

/* Writes a bottom-up 24-bit BMP: a 14-byte file header and a 40-byte info header (54 bytes
   together), then each picture row from the last to the first, keeping only the B, G and R bytes
   of each 4-byte pixel and padding the row to a multiple of 4. */
int WriteBmp(const char* path, const uint8_t* bgra, int width, int height, int stride) {
    FILE* f = fopen(path, "wb");
    if (!f) return 0;
    /* For example, width 5 gives 15 bytes of pixels, and (15 + 3) & ~3 = 16, so one zero byte
       follows each row. */
    const uint32_t row = ((uint32_t)width * 3 + 3) & ~3u; /* rows are padded to 4 bytes */
    const uint32_t pixels = row * (uint32_t)height;
    fputc('B', f);
    fputc('M', f);
    Put32le(f, 54 + pixels); /* file size */
    Put32le(f, 0);
    Put32le(f, 54);          /* offset of the pixels */
    Put32le(f, 40);          /* BITMAPINFOHEADER */
    Put32le(f, (uint32_t)width);
    Put32le(f, (uint32_t)height); /* positive: rows stored bottom-up */
    Put16le(f, 1);
    Put16le(f, 24);
    Put32le(f, 0);           /* no compression */
    Put32le(f, pixels);
    Put32le(f, 2835);        /* 72 dpi */
    Put32le(f, 2835);
    Put32le(f, 0);
    Put32le(f, 0);
    /* The height field is positive, so the file's first row is the picture's bottom one; the loop
       therefore starts at y = height - 1. */
    for (int y = height - 1; y >= 0; --y) {
        const uint8_t* src = bgra + (size_t)y * (size_t)stride;
        uint32_t n = 0;
        for (int x = 0; x < width; ++x, n += 3) fwrite(src + x * 4, 1, 3, f);
        for (; n < row; ++n) fputc(0, f);
    }
    return fclose(f) == 0;
}

static const uint8_t kZigzag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                    12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                    35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                    58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

/* Luminance quantisation table, in row order. */
static const uint8_t kQuant[64] = {16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
                                   14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
                                   18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
                                   49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};

static const uint8_t kDcBits[16] = {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
static const uint8_t kDcValues[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
static const uint8_t kAcBits[16] = {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d};
static const uint8_t kAcValues[162] = {
    0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61, 0x07, 0x22, 0x71,
    0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52, 0xd1, 0xf0, 0x24, 0x33, 0x62, 0x72,
    0x82, 0x09, 0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x34, 0x35, 0x36, 0x37,
    0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59,
    0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x83,
    0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a, 0xa2, 0xa3,
    0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3,
    0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2,
    0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};

/* Both arrays are indexed by symbol value, so a coefficient's symbol looks up its code and bit
   count directly. */
typedef struct Huffman {
    uint16_t code[256];
    uint8_t length[256];
} Huffman;

/* Canonical codes from the count of codes of each length. */
static void BuildHuffman(Huffman* h, const uint8_t bits[16], const uint8_t* values) {
    /* The code counts up within one length and doubles when the length grows. For example, one
       code of length 1 and two of length 2 give 0, 10 and 11. */
    unsigned code = 0;
    for (int len = 1, k = 0; len <= 16; ++len, code <<= 1)
        for (int i = 0; i < bits[len - 1]; ++i, ++k, ++code) {
            h->code[values[k]] = (uint16_t)code;
            h->length[values[k]] = (uint8_t)len;
        }
}

/* bits holds pending output; only its low count bits are still unwritten. Higher bits are stale
   and are masked off when a byte is taken. */
typedef struct BitWriter {
    FILE* f;
    uint32_t bits;
    int count;
} BitWriter;

static void PutBits(BitWriter* w, unsigned value, int length) {
    /* New bits go below the pending ones, so codes leave most significant bit first. */
    w->bits = (w->bits << length) | (value & ((1u << length) - 1));
    w->count += length;
    while (w->count >= 8) {
        const int byte = (int)(w->bits >> (w->count - 8) & 0xFF);
        fputc(byte, w->f);
        if (byte == 0xFF) fputc(0, w->f); /* stuffing: 0xFF never starts a marker in the data */
        w->count -= 8;
    }
}

/* Number of bits of |v|, the JPEG "category". */
static int Category(int v) {
    int n = 0;
    /* For example, 5 and -5 both give 3, and 0 gives 0, which means no extra bits. */
    for (v = abs(v); v; v >>= 1) ++n;
    return n;
}

static void PutValue(BitWriter* w, const Huffman* h, int symbol, int v, int category) {
    PutBits(w, h->code[symbol], h->length[symbol]);
    /* A negative value is sent as v - 1 in its low category bits. For example, -5 in 3 bits
       becomes 010, the complement of 101 for +5. */
    if (category) PutBits(w, (unsigned)(v < 0 ? v - 1 : v), category);
}

/* Transforms, quantises and codes one 8x8 block; returns its DC value. */
static int EncodeBlock(BitWriter* w, const float block[64], const float scale[64], int previousDc,
                       const Huffman* dc, const Huffman* ac) {
    /* Filled on the first call only. cosines[0][0] becomes 0.5/sqrt(2), so the test never passes
       again. The two row factors make the 2-D transform orthonormal. */
    static float cosines[8][8];
    if (cosines[0][0] == 0.0f)
        for (int u = 0; u < 8; ++u)
            for (int x = 0; x < 8; ++x)
                cosines[u][x] = (float)(cos((2 * x + 1) * u * 3.14159265358979 / 16) * (u ? 0.5 : 0.5 / sqrt(2.0)));
    int q[64];
    for (int v = 0; v < 8; ++v)
        for (int u = 0; u < 8; ++u) {
            float sum = 0.0f;
            for (int y = 0; y < 8; ++y)
                for (int x = 0; x < 8; ++x) sum += block[y * 8 + x] * cosines[u][x] * cosines[v][y];
            /* q is in row order (v is the row, u the column), and each coefficient is divided by
               its quantiser before rounding. */
            q[v * 8 + u] = (int)lroundf(sum / scale[v * 8 + u]);
        }
    /* The DC value is coded as the difference from the same component's previous block. Its
       category is both the Huffman symbol and the count of extra bits. */
    const int diff = q[0] - previousDc;
    PutValue(w, dc, Category(diff), diff, Category(diff));
    int run = 0;
    for (int i = 1; i < 64; ++i) {
        const int c = q[kZigzag[i]];
        if (c == 0) {
            ++run;
            continue;
        }
        for (; run > 15; run -= 16) PutBits(w, ac->code[0xF0], ac->length[0xF0]); /* sixteen zeros */
        /* For example, three zeros followed by the value 2 give the symbol 3 << 4 | 2 = 0x32. A
           run of 20 first sends one 0xF0 for sixteen zeros, then the symbol 0x42. */
        PutValue(w, ac, run << 4 | Category(c), c, Category(c));
        run = 0;
    }
    /* End of block is sent only when zeros trail. If coefficient 63 is nonzero, the block ends
       without it. */
    if (run) PutBits(w, ac->code[0x00], ac->length[0x00]); /* end of block */
    return q[0];
}

/* The length counts its own two bytes but not the marker. For example, 67 for the quantisation
   table is 2 + 1 + 64. */
static void PutMarker(FILE* f, int marker, unsigned length) {
    fputc(0xFF, f);
    fputc(marker, f);
    fputc((int)(length >> 8), f); /* big-endian, the length field included */
    fputc((int)(length & 0xFF), f);
}

int WriteJpeg(const char* path, const uint8_t* bgra, int width, int height, int stride) {
    /* The frame header stores width and height in 16 bits each. */
    if (width > 65535 || height > 65535) return 0;
    FILE* f = fopen(path, "wb");
    if (!f) return 0;
    uint8_t quant[64]; /* the example table at quality 90: half its values */
    float scale[64];
    for (int i = 0; i < 64; ++i) {
        /* Halving a 1 would give 0, and EncodeBlock divides by the scale, so 1 is the floor. */
        quant[i] = (uint8_t)(kQuant[i] / 2 > 0 ? kQuant[i] / 2 : 1);
        scale[i] = quant[i];
    }
    Huffman dc, ac;
    BuildHuffman(&dc, kDcBits, kDcValues);
    BuildHuffman(&ac, kAcBits, kAcValues);

    fputc(0xFF, f);
    fputc(0xD8, f);                          /* start of image */
    PutMarker(f, 0xE0, 16);                  /* JFIF 1.01, no density, no thumbnail */
    /* These 14 bytes plus the 2 length bytes make up the 16 announced. */
    fwrite("JFIF\0\1\1\0\0\1\0\1\0\0", 1, 14, f);
    PutMarker(f, 0xDB, 67);                  /* quantisation table 0, zigzag order */
    fputc(0, f);
    /* quant is in row order, so kZigzag picks its entries in the order the file expects. */
    for (int i = 0; i < 64; ++i) fputc(quant[kZigzag[i]], f);
    /* 17 = 2 length + 1 precision + 4 size + 1 count + 3 bytes for each of 3 components. */
    PutMarker(f, 0xC0, 17);                  /* baseline frame: 8 bits, 3 components 1x1 */
    fputc(8, f);
    fputc(height >> 8, f), fputc(height & 0xFF, f);
    fputc(width >> 8, f), fputc(width & 0xFF, f);
    fputc(3, f);
    /* Component ids are 1 to 3, each sampled 1x1 and using quantisation table 0. */
    for (int c = 1; c <= 3; ++c) fputc(c, f), fputc(0x11, f), fputc(0, f);
    /* The sum is 210: the length field, then for each table 1 class byte, 16 counts and its
       values. */
    PutMarker(f, 0xC4, 2 + 17 + 12 + 17 + 162); /* DC table 0 and AC table 0 */
    fputc(0x00, f), fwrite(kDcBits, 1, 16, f), fwrite(kDcValues, 1, 12, f);
    fputc(0x10, f), fwrite(kAcBits, 1, 16, f), fwrite(kAcValues, 1, 162, f);
    /* 12 = 2 length + 1 count + 2 bytes for each of 3 components + 3. The last three bytes give
       spectral range 0 to 63 and no successive approximation. */
    PutMarker(f, 0xDA, 12);                  /* scan: 3 components, tables 0/0 */
    fputc(3, f);
    for (int c = 1; c <= 3; ++c) fputc(c, f), fputc(0x00, f);
    fputc(0, f), fputc(63, f), fputc(0, f);

    BitWriter w = {f, 0, 0};
    int previousDc[3] = {0, 0, 0};
    /* With 1x1 sampling, each 8x8 area is one Y, one Cb and one Cr block in that order, matching
       the scan's component order. */
    for (int by = 0; by < height; by += 8)
        for (int bx = 0; bx < width; bx += 8) {
            float blocks[3][64];
            for (int i = 0; i < 64; ++i) {
                /* Edge blocks repeat the last column and row. */
                const int x = bx + i % 8 < width ? bx + i % 8 : width - 1;
                const int y = by + i / 8 < height ? by + i / 8 : height - 1;
                const uint8_t* p = bgra + (size_t)y * (size_t)stride + (size_t)x * 4;
                const float b = p[0], g = p[1], r = p[2];
                /* Luma is shifted down by 128 to centre it on zero. Cb and Cr are already centred,
                   so they get no offset. */
                blocks[0][i] = 0.299f * r + 0.587f * g + 0.114f * b - 128.0f; /* full-range YCbCr */
                blocks[1][i] = -0.168736f * r - 0.331264f * g + 0.5f * b;
                blocks[2][i] = 0.5f * r - 0.418688f * g - 0.081312f * b;
            }
            /* Each component keeps its own DC prediction. It starts at 0 and is replaced by the DC
               value the block returns. */
            for (int c = 0; c < 3; ++c) previousDc[c] = EncodeBlock(&w, blocks[c], scale, previousDc[c], &dc, &ac);
        }
    /* Any partial byte left pending is completed with one bits before the end marker. */
    PutBits(&w, 0x7F, 7); /* pad the last byte with ones */
    fputc(0xFF, f);
    fputc(0xD9, f);                          /* end of image */
    /* fclose also reports a failed final flush, so success requires it to return 0. */
    return fclose(f) == 0;
}
