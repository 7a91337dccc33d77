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

#include "calib/kernel.h"
#include "fileio/fileio.h"
#include "fileio/fits_stored.h"
#include "fileio/owned.h"
#include "globals/globals.h"
#include "gainmap/gainmap.h"
#include "util/command_line.h"
#include "util/platform.h"
#include "util/printable.h"
#include "util/util.h"

// v * gain in double, clamped to 0..65535 and truncated; NaN gives 0.
using calib::corrected;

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

// apply_gains with the result stored as save_fits_encoded takes it, so
// that the encoding runs on the correction's threads instead of after it
// on one.
static void apply_gains_encoded(Image *img, const double *gains)
{
    const size_t w = static_cast<size_t>(img->width), h = static_cast<size_t>(img->height);
    // In rows: each step takes a row and its mirror.
    share_out((h + 1) / 2, (size_t{1} << 21) / std::max<size_t>(w, 1), [&](size_t from, size_t to) {
        fix_fits_rows(img, from, to, [gains](size_t k, uint16_t v) { return corrected(v, gains[k]); });
    });
}

// The frame loaded while the map's gains are parsed, where that changes
// nothing levelfix prints or saves: a 16-bit FITS frame whose values the
// loader keeps as stored, with no note and no stretch (fits_values_kept),
// read from a regular file. The loader used here prints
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
    if (!fits_values_kept(img)) {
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

// ------------------------------------------------------------ streamed

// A frame corrected while the map is read, for the frames load_frame_early
// takes: each block's gains go to the block's pixels as soon as they are
// parsed, and no array of gains is ever held (at 61 Mpx, 490 MB of fresh
// pages less). The parsing threads read the pixels straight into the
// buffer that is saved, in the form save_fits_encoded takes
// (fix_fits_samples), and the corrections replace them there.
struct StreamedFrame {
    Image *img;  // as load_frame_early gives it, but for the buffer
    FILE *f;
    FitsLayout layout;
};

// The gains of buffer pixels [first, first + n) applied where their
// samples lie.
static bool correct_stored(const StreamedFrame &sf, size_t first, const double *gains, size_t n)
{
    char why[128];
    return fix_fits_samples(sf.f, &sf.layout, sf.img, first, n,
                            [gains, first](size_t k, uint16_t v) { return corrected(v, gains[k - first]); }, why,
                            sizeof why) == 1;
}

// The frame corrected as the map's gains are read, or null when it is not
// one load_frame_early takes (*faint when its values are all too low) or
// the map could not be streamed: nothing has then been printed past
// "Reference", and the map is read as before. Null with *changed when the
// file was written between the scan of its values and the correction: the
// scan's decision may not hold for what was corrected.
static Image *correct_streamed(GainMapFile *map, const char *path, char *dest, bool *faint, bool *changed)
{
    *faint = false;
    *changed = false;
    platform::FileStatus st;
    if (!platform::status(path, &st) || !st.is_regular)
        return nullptr;
    FitsShape shape = {map->width, map->height, 16};
    StreamedFrame sf = {nullptr, nullptr, {}};
    char why[256];
    // The header and the samples through one open file: a file renamed
    // over the name meanwhile is not mixed in.
    sf.f = fopen(path, "rb");
    if (!sf.f)
        return nullptr;
    struct Closer {
        FILE *f;
        ~Closer() { fclose(f); }
    } closer{sf.f};
    platform::FileVersion before, after;
    const bool versioned = platform::stream_version(sf.f, &before);
    sf.img = load_fits_frame_record_from(sf.f, path, &shape, &sf.layout, why, sizeof why);
    if (!sf.img)
        return nullptr;
    OwnedImage img_owner(sf.img);
    if (!savable_encoded(sf.img))
        return nullptr;
    int kept = 0;
    const bool scanned = scan_fits_values(sf.f, &sf.layout, &kept, nullptr, why, sizeof why) == 1;
    *faint = scanned && !kept;
    bool done = false;
    if (scanned && kept) {
        platform::stop_for_test("levelfix-between-readings");
        sf.img->data = static_cast<unsigned char *>(Malloc(2 * sf.img->width * sf.img->height));
        done = stream_gain_map(map, [&sf](size_t first, const double *gains, size_t n) {
            return correct_stored(sf, first, gains, n);
        });
    }
    if (!done)
        return nullptr;
    // A sum of the scan would cost reading the whole frame twice; the
    // file's size and times say as much of a rewrite.
    if (versioned && !(platform::stream_version(sf.f, &after) && after == before)) {
        *changed = true;
        return nullptr;
    }
    free(sf.img->dest_fname);
    size_t len = strlen(dest) + 1;
    sf.img->dest_fname = static_cast<char *>(Malloc(static_cast<int>(len)));
    memcpy(sf.img->dest_fname, dest, len);
    // LoadImage's decision for the process's first frame, on these values.
    if (InputHistoStretch == -1)
        InputHistoStretch = 0;
    return img_owner.release();
}

// The checks and the save that follow the correction, as one way out.
static int save_corrected(Image *img, const char *map_name, const char *source, bool encoded)
{
    const char *dest = img->dest_fname;
    // The map would be lost to a frame that no map can restore.
    if (platform::same_file(map_name, dest)) {
        printf("Error: destination %s is the gain map %s\n", printable(dest).c_str(), printable(map_name).c_str());
        return 1;
    }
    printf("Writing %s\n", printable(dest).c_str());
    fflush(stdout);
    if (save_image(img, source, encoded))
        return 0;
    printf("Failed to write image %s\n", printable(dest).c_str());
    return 1;
}

const char kHelp[] =
    "Usage: levelfix ref-image srcimage.fit dstimage.fit\n"
    "Multiplies every pixel of the 16-bit frame srcimage.fit by its gain from the\n"
    "gain map ref-image (as levelmap writes it), within 0 to 65535, and saves the\n"
    "result as dstimage.fit, in the source's format.\n"
    "      --help       print this help and exit\n"
    "      --version    print the version and exit\n"
    "A file named --help or --version is given as ./--help.\n";

int main(int argc, char **argv)
{
    if (print_help_or_version(argc, argv, "levelfix", kHelp))
        return 0;
    // The gains are given back before the frame is saved, and the writer's
    // output buffer then takes their pages instead of fresh memory that
    // would have to be faulted in (about 0.1 s at 61 Mpx).
    platform::reuse_freed_blocks();
    if (argc != 4) {
        printf("Usage: levelfix ref-image srcimage.fit dstimage.fit\n");
        return 1;
    }
    const char *map_name = argv[1];
    GainMapFile map = open_gain_map(map_name);
    const int w = map.width, h = map.height;

    size_t len = strlen(argv[3]) + 1;
    char *dest = static_cast<char *>(Malloc(static_cast<int>(len)));
    memcpy(dest, argv[3], len);
    const OwnedBlock<char> dest_owner(dest);

    bool faint = false, changed = false;
    if (Image *streamed = correct_streamed(&map, argv[2], dest, &faint, &changed)) {
        const OwnedImage img_owner(streamed);
        fflush(stdout);
        return save_corrected(streamed, map_name, argv[2], true);
    }
    if (changed) {
        printf("Image '%s' changed while it was read\n", printable(argv[2]).c_str());
        printf("Loading image '%s' failed\n", printable(argv[2]).c_str());
        return 1;
    }

    // The frame's load overlaps the map's parse on machines with cores to
    // spare; a frame already found too faint for it is loaded in order.
    Image *early = nullptr;
    GainArray gains = read_gain_map(&map, [&] {
        if (platform::usable_cores() >= 2 && !faint)
            early = load_frame_early(argv[2]);
    });
    // Each is freed on every way out, so that a leak checker sees what is lost.
    OwnedBlock<double> gains_owner(gains.values);
    fflush(stdout);

    Image *img = load_frame(argv[2], dest, early);
    const OwnedImage img_owner(img);
    if (!img) {
        printf("Loading image '%s' failed\n", printable(argv[2]).c_str());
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
    return save_corrected(img, map_name, argv[2], encoded);
}
