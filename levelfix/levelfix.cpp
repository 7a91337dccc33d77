// levelfix: applies a gain map made by levelmap to a 16-bit frame and saves
// the corrected frame.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "fileio/fileio.h"
#include "fileio/owned.h"
#include "globals/globals.h"
#include "gainmap/gainmap.h"
#include "util/platform.h"
#include "util/util.h"

// v * gain in double, clamped to 0..65535 and truncated; NaN gives 0.
static inline uint16_t corrected(uint16_t v, double gain)
{
    double x = v * gain;
    if (!(x >= 0))
        x = 0;
    if (x > 65535)
        x = 65535;
    return static_cast<uint16_t>(x);
}

// Runs work(from, to) over [0, n) shared out among the usable cores (up to
// 16) when n is at least `large`: the correction is memory traffic more
// than arithmetic (12 bytes a pixel).
template <typename Work>
static void share_out(size_t n, size_t large, const Work &work)
{
    unsigned threads = std::min(platform::usable_cores(), 16u);
    if (threads < 2 || n < large) {
        work(0, n);
        return;
    }
    size_t share = (n + threads - 1) / threads;
    std::vector<std::thread> helpers;
    for (unsigned t = 1; t < threads; t++) {
        size_t from = std::min(n, t * share), to = std::min(n, from + share);
        try {
            helpers.emplace_back(work, from, to);
        } catch (const std::system_error &) {
            work(from, to);
        }
    }
    work(0, std::min(n, share));
    for (auto &h : helpers)
        h.join();
}

static void apply_gains(Image *img, const double *gains)
{
    uint16_t *px = reinterpret_cast<uint16_t *>(img->data);
    share_out(static_cast<size_t>(img->width) * img->height, size_t{1} << 22,
              [px, gains](size_t from, size_t to) {
                  for (size_t i = from; i < to; i++)
                      px[i] = corrected(px[i], gains[i]);
              });
}

// Whether save_fits_encoded can save the frame: the buffer may then hold
// the file's data straight from the correction.
static bool savable_encoded(const Image *img)
{
    return img->type == IMAGE_FITS && img->info && HistoStretch == 0 &&
           (img->src_width == 0 || img->src_width == img->width) &&
           (img->src_height == 0 || img->src_height == img->height);
}

// apply_gains with the result stored as save_fits_encoded takes it (less
// BZERO, most significant byte first, the last row first), so that the
// encoding runs on the correction's threads instead of after it on one.
// Row r and its mirror row are done together: the mirror's result waits in
// a row of its own while row r's goes into the mirror's place.
static void apply_gains_encoded(Image *img, const double *gains)
{
    const size_t w = static_cast<size_t>(img->width), h = static_cast<size_t>(img->height);
    const uint16_t sub = static_cast<uint16_t>(static_cast<const FitsInfo *>(img->info)->bzero);
    unsigned char *bytes = img->data;
    auto encode_row = [&](size_t row, unsigned char *out) {
        const uint16_t *in = reinterpret_cast<const uint16_t *>(bytes) + row * w;
        const double *g = gains + row * w;
        for (size_t c = 0; c < w; c++) {
            const uint16_t s = static_cast<uint16_t>(corrected(in[c], g[c]) - sub);
            out[2 * c] = static_cast<unsigned char>(s >> 8);
            out[2 * c + 1] = static_cast<unsigned char>(s);
        }
    };
    // In rows: the pairs each take two rows' pixels.
    share_out((h + 1) / 2, (size_t{1} << 21) / std::max<size_t>(w, 1), [&](size_t from, size_t to) {
        std::vector<unsigned char> held(2 * w);
        for (size_t r = from; r < to; r++) {
            const size_t mirror = h - 1 - r;
            // Each sample is read before its own two bytes are stored.
            if (mirror == r) {
                encode_row(r, bytes + 2 * w * r);
                continue;
            }
            encode_row(mirror, held.data());
            encode_row(r, bytes + 2 * w * mirror);
            memcpy(bytes + 2 * w * r, held.data(), 2 * w);
        }
    });
}

// The frame loaded while the map's gains are parsed, where that changes
// nothing levelfix prints or saves: a 16-bit FITS frame whose largest
// value (past the first two pixels, which the loader clears) is 32000 or
// more, whose values the loader therefore keeps as stored, with no note
// and no stretch, read from a regular file. The loader used here prints
// nothing and ends nothing; a fault or any other frame gives null, and the
// frame is then loaded in order by LoadImage, with its messages.
static Image *load_frame_early(const char *path)
{
    // A pipe's bytes can be read only once: its frame is LoadImage's.
    platform::FileStatus st;
    if (!platform::status(path, &st) || !st.is_regular)
        return nullptr;
    char why[256];
    Image *img = load_fits_frame(path, FITS_VALUES_AS_STORED, nullptr, nullptr, why, sizeof why);
    if (!img)
        return nullptr;
    bool plain = false;
    if (img->depth == 16) {
        const uint16_t *px = reinterpret_cast<const uint16_t *>(img->data);
        size_t n = static_cast<size_t>(img->width) * img->height;
        uint16_t max = 0;
        for (size_t i = 2; i < n; i++)
            max = std::max(max, px[i]);
        plain = max >= 32000;
    }
    if (!plain) {
        DestroyImage(img);
        return nullptr;
    }
    return img;
}

// What LoadImage(path, dest) gives, taking the early frame when there is
// one.
static Image *load_frame(const char *path, char *dest, Image *early)
{
    if (!early)
        return LoadImage(path, dest);
    size_t len = strlen(dest) + 1;
    char *own = static_cast<char *>(Malloc(static_cast<int>(len)));
    memcpy(own, dest, len);
    free(early->dest_fname);
    early->dest_fname = own;
    // LoadImage's decision for the process's first frame, on these values.
    if (InputHistoStretch == -1)
        InputHistoStretch = 0;
    return early;
}

// Saves the corrected frame under its destination name, through a new file
// beside it (beside the file a link there names) that replaces it only when
// complete. Saving over the source replaces the frame's only copy: every
// failure then gives the system's reason.
static int save_image(Image *img, const char *source, bool encoded)
{
    int flags = platform::same_file(source, img->dest_fname) ? SAVE_GIVE_REASONS : 0;
    return encoded ? save_fits_encoded(img, flags) : SaveImage(img, flags);
}

int main(int argc, char **argv)
{
    // The gains are given back before the frame is saved, and the writer's
    // output buffer then takes their pages instead of fresh memory that
    // would have to be faulted in (about 0.1 s at 61 Mpx).
    platform::reuse_freed_blocks();
    if (argc != 4) {
        printf("Usage: levelfix ref-image srcimage.fit dstimage.fit\n");
        return 1;
    }
    const char *map_name = argv[1];
    int w, h;
    // The frame's load overlaps the map's parse on machines with cores to
    // spare.
    Image *early = nullptr;
    GainArray gains = load_gain_map(map_name, &w, &h, [&] {
        if (platform::usable_cores() >= 2)
            early = load_frame_early(argv[2]);
    });
    // Each is freed on every way out, so that a leak checker sees what is lost.
    OwnedBlock<double> gains_owner(gains.values);
    fflush(stdout);

    size_t len = strlen(argv[3]) + 1;
    char *dest = static_cast<char *>(Malloc(static_cast<int>(len)));
    memcpy(dest, argv[3], len);
    const OwnedBlock<char> dest_owner(dest);

    Image *img = load_frame(argv[2], dest, early);
    const OwnedImage img_owner(img);
    if (!img) {
        printf("Loading image '%s' failed\n", argv[2]);
        return 1;
    }
    if (img->width != w || img->height != h) {
        printf("Error: image dimensions (%dx%d) do not match reference image dimensions (%dx%d)\n",
               img->width, img->height, w, h);
        return 1;
    }
    if (img->depth != 16) {
        printf("Depth %d unsupported\n", img->depth);
        return 1;
    }
    const bool encoded = savable_encoded(img);
    if (encoded)
        apply_gains_encoded(img, gains.values);
    else
        apply_gains(img, gains.values);
    // A writer's output buffer (a frame not saved from the encoded buffer)
    // then takes the gains' place: peak memory 10 bytes a pixel instead of 12.
    gains_owner.reset();

    // The map would be lost to a frame that no map can restore.
    if (platform::same_file(map_name, dest)) {
        printf("Error: destination %s is the gain map %s\n", dest, map_name);
        return 1;
    }
    printf("Writing %s\n", dest);
    fflush(stdout);
    if (save_image(img, argv[2], encoded))
        return 0;
    printf("Failed to write image %s\n", dest);
    return 1;
}
