// levelmap: turns an evenly lit 16-bit flat frame into a gain map, a text
// file of one gain per pixel that levelfix applies to other frames.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fileio/fileio.h"
#include "gainmap/gain_text.h"
#include "gainmap/gainmap.h"
#include "util/platform.h"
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

    const uint16_t *px = reinterpret_cast<const uint16_t *>(img->data);
    double mean = flat_mean(px, static_cast<size_t>(n));
    printf("Average = %-5.2f\n", mean);

    printf("Writing %s\n", name);
    fflush(stdout);
    FILE *out = fopen(name, "wb");
    if (!out) {
        printf("Cannot create gain map %s\n", name);
        return 1;
    }
    fprintf(out, "%d %d\n", img->width, img->height);
    bool written = write_gain_lines(out, px, static_cast<size_t>(n), mean);
    // A write error shows in the stream's error flag or when the tail is flushed.
    bool failed = !written || ferror(out) != 0;
    if (fclose(out) != 0 || failed) {
        // levelfix would take a cut-off map for a shorter one, or read a
        // cut last line as another gain: remove it.
        platform::FileStatus st;
        if (platform::status(name, &st) && st.is_regular)
            platform::remove_file(name);
        return -1;
    }
    return 0;
}
