// The benchmark's reference levelmap: the same job written the plain way,
// one fprintf a gain. Its gain map and messages are what levelmap's must
// equal byte for byte; its time is what levelmap's is measured against.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fileio/fileio.h"
#include "util/util.h"

// The argument with its extension (from the last "." after the first
// character) replaced by "-avg.fit".
static char *gain_map_name(const char *arg)
{
    size_t len = strlen(arg);
    char *name = static_cast<char *>(Malloc(static_cast<int>(len + 32)));
    memcpy(name, arg, len + 1);
    size_t p = len > 0 ? len - 1 : 0;
    while (p >= 1 && name[p] != '.')
        p--;
    strcpy(name + p, "-avg.fit");
    return name;
}

// Header line, then one "%f" line a gain: pixels 0 and 1 get 1.0, pixels
// of value 0 get 1.0, every other pixel mean / value.
static void write_gain_map(FILE *out, const Image *img, double mean)
{
    const uint16_t *px = reinterpret_cast<const uint16_t *>(img->data);
    size_t n = static_cast<size_t>(img->width) * img->height;
    fprintf(out, "%d %d\n", img->width, img->height);
    for (size_t i = 0; i < n; i++) {
        double gain = i < 2 || px[i] == 0 ? 1.0 : mean / px[i];
        fprintf(out, "%f\n", gain);
    }
}

int main(int argc, char **argv)
{
    if (argc != 2) {
        printf("Usage: levelmap image.fit\n");
        return 1;
    }
    char *name = gain_map_name(argv[1]);

    Image *img = LoadImage(argv[1], name);
    if (!img) {
        printf("Loading image '%s' failed\n", argv[1]);
        return 1;
    }
    if (img->depth != 16) {
        printf("Unsupported depth %d\n", img->depth);
        return 1;
    }
    long long n = static_cast<long long>(img->width) * img->height;
    if (n < 3) {
        printf("Frame of %lld pixels is too small for a gain map\n", n);
        return 1;
    }

    // Exact: at most 2^31 values below 2^16 add up to less than 2^53.
    const uint16_t *px = reinterpret_cast<const uint16_t *>(img->data);
    double sum = 0;
    for (long long i = 2; i < n; i++)
        sum += px[i];
    double mean = sum / static_cast<double>(n - 2);
    printf("Average = %-5.2f\n", mean);

    printf("Writing %s\n", name);
    fflush(stdout);
    FILE *out = fopen(name, "wb");
    if (!out) {
        printf("Cannot create gain map %s\n", name);
        return 1;
    }
    write_gain_map(out, img, mean);
    // A write error shows in the stream's error flag or when the tail is flushed.
    bool failed = ferror(out) != 0;
    return fclose(out) != 0 || failed ? -1 : 0;
}
