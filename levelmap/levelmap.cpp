// levelmap: turns an evenly lit 16-bit flat frame into a gain map, a text
// file of one gain per pixel that levelfix applies to other frames.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fileio/fileio.h"
#include "fileio/owned.h"
#include "gainmap/gain_text.h"
#include "gainmap/gainmap.h"
#include "util/safe_output.h"
#include "util/util.h"

// The argument with its extension (from the last "." after the first
// character) replaced by "-avg.fit". The search deliberately does not stop
// at a directory separator: "dir.d/flat" gives "dir-avg.fit", as users'
// scripts expect the name to be formed.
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
    // Freed on every way out, so that a leak checker sees what is lost.
    char *name = gain_map_name(argv[1]);
    const OwnedBlock<char> name_owner(name);

    Image *img = LoadImage(argv[1], name);
    const OwnedImage img_owner(img);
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
    // The map's name is one this program made: a link there is replaced,
    // never written through, and the previous map stays until the new one
    // is complete.
    SafeOutput out;
    if (!out.open(name, SafeOutput::kReplaceLink)) {
        printf("Cannot create gain map %s: %s\n", name, out.reason().c_str());
        return 1;
    }
    fprintf(out.stream(), "%d %d\n", img->width, img->height);
    // A cut map would pass for a shorter one in levelfix: it never replaces
    // the old one.
    bool ok = write_gain_lines(out.stream(), px, static_cast<size_t>(n), mean);
    if (ok)
        ok = out.commit();
    else
        out.write_failed();  // for its reason; out removes the file
    if (!ok) {
        printf("Cannot write gain map %s: %s\n", name, out.reason().c_str());
        return -1;
    }
    return 0;
}
