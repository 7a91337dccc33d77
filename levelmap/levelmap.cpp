
// levelmap: turns an evenly lit 16-bit flat frame into a gain map, a text
// file of one gain per pixel that levelfix applies to other frames.
#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "fileio/cfa.h"
#include "fileio/fileio.h"
#include "fileio/owned.h"
#include "gainmap/gain_text.h"
#include "gainmap/gainmap.h"
#include "util/command_line.h"
#include "util/platform.h"
#include "util/printable.h"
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

// Makes the gain map's lines a band of rows at a time, into blocks that
// go to `sink`; false when the sink refused one, *unread when the flat
// could not be read again or its pixels 2 on no longer sum to `sum`, the
// first reading's: a flat rewritten between the readings would give a map
// of neither of its versions.
static bool make_lines(const GainBlockSink &sink, FILE *flat, const FitsLayout &layout, double mean,
                       uint64_t sum, bool *unread)
{
    uint64_t again = 0;
    const int rows = std::max(1, (1 << 19) / layout.width);
    std::vector<uint16_t> band(static_cast<size_t>(rows) * static_cast<size_t>(layout.width));
    GainLineWriter lines(sink, mean);
    for (int r = 0; r < layout.height; r += rows) {
        const int count = std::min(rows, layout.height - r);
        if (!read_fits_band(flat, &layout, r, count, band.data())) {
            *unread = true;
            return false;
        }
        const size_t n = static_cast<size_t>(count) * static_cast<size_t>(layout.width);
        const size_t at = static_cast<size_t>(r) * static_cast<size_t>(layout.width);
        for (size_t i = at < FITS_MARKER_PIXELS ? FITS_MARKER_PIXELS - at : 0; i < n; i++)
            again += band[i];
        if (!lines.add(band.data(), static_cast<size_t>(count) * static_cast<size_t>(layout.width)))
            return false;
    }
    if (again != sum) {
        *unread = true;
        return false;
    }
    return lines.finish();
}

// Writes the gain map's lines to `out`: they are made on a thread of their
// own, a few blocks ahead, while this one writes them, in the same writes
// as write_gain_lines makes. False when a write failed, *unread when the
// flat could not be read again.
static bool write_bands(FILE *out, FILE *flat, const FitsLayout &layout, double mean, uint64_t sum,
                        bool *unread)
{
    struct Block {
        std::vector<unsigned char> bytes;
        size_t len;
    };
    std::mutex lock;
    std::condition_variable changed;
    std::deque<Block> ready;
    std::vector<std::vector<unsigned char>> spare;
    bool made = false, failed = false;
    const GainBlockSink hand_on = [&](std::vector<unsigned char> &block, size_t len) {
        std::unique_lock<std::mutex> hold(lock);
        changed.wait(hold, [&] { return failed || ready.size() < 3; });
        if (failed)
            return false;
        std::vector<unsigned char> next;
        if (!spare.empty()) {
            next.swap(spare.back());
            spare.pop_back();
        }
        next.resize(block.size());
        ready.push_back({std::move(block), len});
        block.swap(next);
        changed.notify_all();
        return true;
    };
    bool lines_ok = false;
    std::thread maker;
    try {
        maker = std::thread([&] {
            lines_ok = make_lines(hand_on, flat, layout, mean, sum, unread);
            std::lock_guard<std::mutex> hold(lock);
            made = true;
            changed.notify_all();
        });
    } catch (const std::system_error &) {
        // No thread to spare: the lines are made and written in turn.
        return make_lines([out](std::vector<unsigned char> &block, size_t len) {
            return fwrite(block.data(), 1, len, out) == len;
        }, flat, layout, mean, sum, unread);
    }
    for (;;) {
        Block b;
        {
            std::unique_lock<std::mutex> hold(lock);
            changed.wait(hold, [&] { return made || !ready.empty(); });
            if (ready.empty())
                break;
            b = std::move(ready.front());
            ready.pop_front();
        }
        const bool written = fwrite(b.bytes.data(), 1, b.len, out) == b.len;
        std::lock_guard<std::mutex> hold(lock);
        spare.push_back(std::move(b.bytes));
        failed = !written;
        changed.notify_all();
        if (failed)
            break;
    }
    maker.join();
    return lines_ok && !failed;
}

// Prints the mean (and the channels' `averages`) and writes the map: its "W H" line, then the gain
// lines that `lines` writes into the stream (false when a write failed,
// or, with *unread set, when the flat could not be read). Returns the
// exit status.
static int save_map(const char *name, const char *flat, int width, int height, double mean,
                    const std::function<bool(FILE *, bool *unread)> &lines, const char *averages = "")
{
    printf("Average = %-5.2f\n", mean);
    fputs(averages, stdout);

    printf("Writing %s\n", printable(name).c_str());
    fflush(stdout);
    // The map's name is one this program made: a link there is replaced,
    // never written through, and the previous map stays until the new one
    // is complete.
    SafeOutput out;
    if (!out.open(name, SafeOutput::kReplaceLink)) {
        printf("Cannot create gain map %s: %s\n", printable(name).c_str(), out.reason().c_str());
        return 1;
    }
    fprintf(out.stream(), "%d %d\n", width, height);
    // A cut map would pass for a shorter one in levelfix: it never replaces
    // the old one.
    bool unread = false;
    bool ok = lines(out.stream(), &unread);
    if (unread) {
        // The flat changed since it was first read: no map is better than
        // one made of two frames. out removes the file.
        printf("Image '%s' changed while it was read\n", printable(flat).c_str());
        printf("Loading image '%s' failed\n", printable(flat).c_str());
        return 1;
    }
    if (ok)
        ok = out.commit();
    else
        out.write_failed();  // for its reason; out removes the file
    if (!ok) {
        printf("Cannot write gain map %s: %s\n", printable(name).c_str(), out.reason().c_str());
        return -1;
    }
    return 0;
}

// The map written from the flat as it is read, a band of rows at a time,
// for the flats LoadImage keeps as stored (16-bit FITS from a regular file
// that is not faint: scan_fits_values): the mean from a first reading, the
// gains from a second, and the frame never held whole, which at 61 Mpx
// saves faulting in 122 MB. Returns -2 for any other flat, having printed
// nothing: it is then loaded whole as before. Otherwise the exit status.
static int map_in_bands(const char *path, const char *name)
{
    platform::FileStatus st;
    if (!platform::status(path, &st) || !st.is_regular)
        return -2;
    // The header and both readings of the samples through one open file:
    // a file renamed over the name meanwhile is not mixed in.
    FILE *flat = fopen(path, "rb");
    if (!flat)
        return -2;
    struct Closer {
        FILE *f;
        ~Closer() { fclose(f); }
    } closer{flat};
    FitsLayout layout;
    char why[256];
    Image *rec = load_fits_frame_record_from(flat, path, nullptr, &layout, why, sizeof why);
    if (!rec)
        return -2;
    DestroyImage(rec);
    const long long n = static_cast<long long>(layout.width) * layout.height;
    uint64_t sum = 0;
    int kept = 0;
    if (n < 3 || !scan_fits_values(flat, &layout, &kept, &sum, why, sizeof why) || !kept)
        return -2;
    platform::stop_for_test("levelmap-between-readings");
    // As flat_mean gives it: the sum of pixels 2 on, exact in integers.
    const double mean = static_cast<double>(sum) / static_cast<double>(n - FITS_MARKER_PIXELS);
    return save_map(name, path, layout.width, layout.height, mean, [&](FILE *out, bool *unread) {
        return write_bands(out, flat, layout, mean, sum, unread);
    });
}

// The colour pattern of the loaded flat for --cfa: the one given after
// "=", or that of its BAYERPAT, XBAYROFF and YBAYROFF cards. False after
// a message.
static bool flat_pattern(const char *option, const Image *img, int *pattern)
{
    if (option[5] == '=') {
        if (!cfa_parse(option + 6, pattern)) {
            printf("Unknown colour pattern '%s' (RGGB, BGGR, GRBG, GBRG or none)\n", option + 6);
            return false;
        }
        return true;
    }
    char why[200];
    if (!cfa_of_image(img, pattern, why, sizeof why)) {
        printf("%s: %s; --cfa=PATTERN gives the pattern\n", img->src_fname, why);
        return false;
    }
    return true;
}

// levelmap --cfa: the gains of a colour flat channel by channel, each
// channel's mean over its own pixels from pixel 2 on. The flat is loaded
// as without the option; a monochrome one gives the same map.
static int colour_map(const char *option, const char *path, char *name)
{
    // A pattern named on the command line is checked before the flat is read.
    int pattern = CFA_NONE;
    if (option[5] == '=' && !flat_pattern(option, nullptr, &pattern))
        return 1;
    Image *img = LoadImage(path, name);
    const OwnedImage img_owner(img);
    if (!img) {
        printf("Loading image '%s' failed\n", path);
        return 1;
    }
    if (!flat_pattern(option, img, &pattern))
        return 1;
    if (img->depth != 16) {
        printf("Unsupported depth %d\n", img->depth);
        return 1;
    }
    const size_t w = static_cast<size_t>(img->width), h = static_cast<size_t>(img->height), n = w * h;
    if (n < 3) {
        printf("Frame of %zu pixels is too small for a gain map\n", n);
        return 1;
    }
    const uint16_t *px = reinterpret_cast<const uint16_t *>(img->data);
    const double mean = flat_mean(px, n);
    // The buffer holds the top row first.
    const int top = cfa_top_down(pattern, h);
    double channel_mean[CFA_CHANNELS] = {mean, mean, mean};
    if (top != CFA_NONE)
        flat_channel_means(px, w, h, top, channel_mean);
    char averages[200] = "";
    if (top != CFA_NONE)
        snprintf(averages, sizeof averages, "Average R = %-5.2f\nAverage G = %-5.2f\nAverage B = %-5.2f\n",
                 channel_mean[CFA_RED], channel_mean[CFA_GREEN], channel_mean[CFA_BLUE]);
    return save_map(name, path, img->width, img->height, mean, [&](FILE *out, bool *) {
        return write_colour_gain_lines(out, px, n, w, top, channel_mean);
    }, averages);
}

const char kHelp[] =
    "Usage: levelmap image.fit\n"
    "Writes the gain map of the 16-bit flat frame image.fit: for every pixel the\n"
    "factor that brings it to the frame's mean level, as text, to a file named\n"
    "after it (flat.fit gives flat-avg.fit).\n"
    "      --cfa[=PATTERN]  a colour flat's gains channel by channel, the pattern\n"
    "                   from its BAYERPAT card or given: RGGB, BGGR, GRBG, GBRG, none\n"
    "      --help       print this help and exit\n"
    "      --version    print the version and exit\n"
    "A file named --help or --version is given as ./--help.\n";

int main(int argc, char **argv)
{
    if (print_help_or_version(argc, argv, "levelmap", kHelp))
        return 0;
    // levelmap --cfa[=PATTERN] FLAT: the gains channel by channel.
    if (argc == 3 && strncmp(argv[1], "--cfa", 5) == 0 && (argv[1][5] == '\0' || argv[1][5] == '=')) {
        char *name = gain_map_name(argv[2]);
        const OwnedBlock<char> name_owner(name);
        return colour_map(argv[1], argv[2], name);
    }
    if (argc != 2) {
        printf("Usage: levelmap image.fit\n");
        return 1;
    }
    // Freed on every way out, so that a leak checker sees what is lost.
    char *name = gain_map_name(argv[1]);
    const OwnedBlock<char> name_owner(name);

    const int status = map_in_bands(argv[1], name);
    if (status != -2)
        return status;

    Image *img = LoadImage(argv[1], name);
    const OwnedImage img_owner(img);
    if (!img) {
        printf("Loading image '%s' failed\n", printable(argv[1]).c_str());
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
    const double mean = flat_mean(px, static_cast<size_t>(n));
    return save_map(name, argv[1], img->width, img->height, mean, [&](FILE *out, bool *) {
        return write_gain_lines(out, px, static_cast<size_t>(n), mean);
    });
}
