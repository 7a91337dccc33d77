// levelview: draws a gain map as a picture and prints the figures a flat
// is checked by: its gain range, the vignetting, where the optics' centre
// lies and how many pixels are dead.
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fileio/cfa.h"
#include "fileio/cfitsio/frame_cfitsio.h"
#include "fileio/fileio.h"
#include "fileio/frame.h"
#include "gainmap/gainmap.h"
#include "gainview/channels.h"
#include "gainview/draw.h"
#include "gainview/measure.h"
#include "gainview/picture_file.h"
#include "util/platform.h"
#include "util/printable.h"

namespace {

const char kUsage[] =
    "Usage: levelview [options] MAP PICTURE\n"
    "Draws the gain map MAP (as levelmap writes it) as PICTURE, a .png or .bmp\n"
    "file, and prints the figures of the flat it was made from.\n"
    "  -f, --flat       MAP is a flat frame (any FITS): its gains, as levelmap derives\n"
    "                   them for a 16-bit one\n"
    "  -w, --width N    the map's longest side in the picture, at most N pixels\n"
    "                   (default 1024; the map is reduced, never enlarged)\n"
    "      --cfa PATTERN  the colour pattern (RGGB, BGGR, GRBG, GBRG or none) of\n"
    "                   the flat, in place of its BAYERPAT, or of the map's flat:\n"
    "                   figures per channel, the picture drawn from 2 x 2 cells\n"
    "  -h, --help       print this help and exit\n"
    "      --version    print the version and exit\n";

enum { kVersion = 256, kCfa };

// Gains drawn from a map's text to place the brackets of the ranks: each
// one a read of the file, so fewer than from gains in memory; the brackets
// are wider, and the answer as exact. Twice as many took 3 ms more of a
// 61 Mpx map's reading, and their narrower brackets saved nothing seen.
constexpr size_t kTextSample = size_t{1} << 13;

// A wrong command line, and a picture that is refused or cannot be
// written, go to standard error, as levelstack's and levelbatch's failures
// do, after the lines already printed; a bad map or flat gives the reader's
// messages on standard output, as levelfix and levelmap do.
[[noreturn]] void usage_error()
{
    fflush(stdout);
    fputs(kUsage, stderr);
    exit(1);
}

[[noreturn]] void fail(const char *file, const std::string &reason)
{
    fflush(stdout);
    fprintf(stderr, "levelview: %s: %s\n", printable(file).c_str(), printable(reason.c_str()).c_str());
    exit(1);
}

// A width of 1 or more, the whole argument a decimal number.
bool parse_width(const char *text, int *width)
{
    char *end = nullptr;
    errno = 0;
    long v = strtol(text, &end, 10);
    if (end == text || *end != '\0' || errno != 0 || v < 1 || v > INT_MAX)
        return false;
    *width = static_cast<int>(v);
    return true;
}

void print_figures(const GainFigures &f)
{
    if (f.counted == 0) {
        printf("Gains: none to measure\n");
    } else {
        printf("Gains: minimum %f, median %f, maximum %f\n", f.min, f.median, f.max);
        printf("Colour scale: %f to %f (0.1st to 99.9th percentile)\n", f.low, f.high);
        if (!f.corners_measured)
            printf("Corners: not measured\n");
        else if (f.corners > 0 && f.centre > 0)
            printf("Corners: mean gain %f against %f in the centre, vignetting %.2f %%\n", f.corners, f.centre,
                   100 * (1 - f.centre / f.corners));
        else
            printf("Corners: mean gain %f against %f in the centre\n", f.corners, f.centre);
        if (f.spot_found)
            printf("Brightest spot: x %d, y %d\n", f.spot_x, f.spot_y);
        else
            printf("Brightest spot: none, the map is even\n");
    }
    printf("Dead pixels: %llu\n", static_cast<unsigned long long>(f.dead));
}

void print_channels(const ChannelFigures *fig)
{
    static const char kLetters[] = "RGB";
    for (int c = 0; c < CFA_CHANNELS; c++) {
        const ChannelFigures &f = fig[c];
        if (f.counted == 0) {
            printf("Channel %c: no gains to measure\n", kLetters[c]);
            continue;
        }
        printf("Channel %c: minimum %f, median %f, maximum %f", kLetters[c], f.min, f.median, f.max);
        if (f.corners_measured && f.corners > 0 && f.centre > 0)
            printf("; corners %f against %f in the centre, vignetting %.2f %%", f.corners, f.centre,
                   100 * (1 - f.centre / f.corners));
        printf("\n");
    }
}

}  // namespace

// Whether levelmap itself would read the flat: a 16-bit frame, unscaled,
// in the primary HDU of a plain file named .fit, .fts or .fits. Its gains are
// then exactly levelmap's.
static bool levelmap_reads(const char *path)
{
    const std::string name = path;
    bool fits_name = false;
    for (const char *ext : {".fit", ".fts", ".fits"})
        fits_name = fits_name || (name.size() > strlen(ext) && name.compare(name.size() - strlen(ext), strlen(ext), ext) == 0);
    if (!fits_name)
        return false;
    char why[256];
    FrameInfo *f = frame_open(path, nullptr, why, sizeof why);
    if (!f)
        return false;  // the frame reader's message says why
    const bool plain16 = frame_is_plain_16bit(f);
    frame_close(f);
    return plain16;
}

// A flat's gains through the frame reader; false after a message. A
// colour flat's (the pattern `cfa`, or with -1 its cards') are taken
// channel by channel: *pattern is then its pattern from the top row.
static bool flat_gains(const char *path, int cfa, std::vector<double> *gains, int *w, int *h, int *pattern)
{
    char why[512];
    FrameOptions fo;
    frame_default_options(&fo);
    fo.unit = FRAME_UNIT_SCALED;
    fo.compressed = frame_cfitsio_backend();
    FrameInfo *f = frame_open(path, &fo, why, sizeof why);
    if (!f) {
        printf("Loading image '%s' failed: %s\n", printable(path).c_str(), printable(why).c_str());
        return false;
    }
    const size_t n = f->width * f->height;
    if (n < 3 || f->width > static_cast<size_t>(INT_MAX) / f->height) {
        printf("Frame of %zu x %zu pixels cannot be drawn\n", f->width, f->height);
        frame_close(f);
        return false;
    }
    gains->resize(n);
    if (!frame_read(f, FRAME_F64, gains->data(), why, sizeof why)) {
        printf("Loading image '%s' failed: %s\n", printable(path).c_str(), printable(why).c_str());
        frame_close(f);
        return false;
    }
    *w = static_cast<int>(f->width);
    *h = static_cast<int>(f->height);
    const bool patterned = cfa >= 0 || cfa_of_frame(f, &cfa, why, sizeof why);
    frame_close(f);
    if (!patterned) {
        fflush(stdout);
        fprintf(stderr, "levelview: %s: %s; --cfa gives the pattern\n", printable(path).c_str(), printable(why).c_str());
        return false;
    }
    // The rows were read top row first.
    *pattern = cfa_top_down(cfa, static_cast<size_t>(*h));
    // A row's even and odd columns are each one channel (0 for monochrome).
    const size_t width = static_cast<size_t>(*w), height = static_cast<size_t>(*h);
    const bool colour = *pattern != CFA_NONE;
    auto channel = [&](size_t x, size_t y) { return colour ? cfa_channel(*pattern, x, y) : 0; };
    double sum = 0, csum[CFA_CHANNELS] = {0, 0, 0};
    size_t count = 0, ccount[CFA_CHANNELS] = {0, 0, 0};
    // A monochrome flat's mean adds the pixels in their order.
    for (size_t k = 0; !colour && k < n; k++)
        if (std::isfinite((*gains)[k])) {
            sum += (*gains)[k];
            count++;
        }
    for (size_t y = 0; colour && y < height; y++) {
        const double *row = gains->data() + y * width;
        for (size_t p = 0; p < 2; p++) {
            double s = 0;
            size_t c = 0;
            for (size_t x = p; x < width; x += 2)
                if (std::isfinite(row[x])) {
                    s += row[x];
                    c++;
                }
            csum[channel(p, y)] += s;
            ccount[channel(p, y)] += c;
        }
    }
    for (int c = 0; colour && c < CFA_CHANNELS; c++) {
        sum += csum[c];
        count += ccount[c];
    }
    const double mean = count ? sum / static_cast<double>(count) : 0;
    printf("Average = %-5.2f\n", mean);
    double means[CFA_CHANNELS] = {mean, mean, mean};
    if (colour) {
        for (int c = 0; c < CFA_CHANNELS; c++)
            means[c] = ccount[c] ? csum[c] / static_cast<double>(ccount[c]) : 0;
        printf("Average R = %-5.2f\nAverage G = %-5.2f\nAverage B = %-5.2f\n", means[CFA_RED], means[CFA_GREEN],
               means[CFA_BLUE]);
    }
    for (size_t y = 0; y < height; y++) {
        double *row = gains->data() + y * width;
        const double m[2] = {means[channel(0, y)], means[channel(1, y)]};
        for (size_t x = 0; x < width; x++)
            row[x] = row[x] != 0 ? m[x & 1] / row[x] : 1.0;
    }
    return true;
}

int main(int argc, char **argv)
{
    static const platform::LongOption longs[] = {
        {"flat", false, 'f'}, {"width", true, 'w'}, {"help", false, 'h'}, {"version", false, kVersion},
        {"cfa", true, kCfa}};
    bool flat = false;
    int cfa = -1;  // -1: a flat's BAYERPAT; a map is monochrome
    MeasureOptions opt;
    int operands = argc;
    for (;;) {
        const char *arg = nullptr;
        int c = platform::next_option(argc, argv, "fw:h", longs, sizeof longs / sizeof longs[0], &arg, &operands);
        if (c == -1)
            break;
        switch (c) {
        case 'f':
            flat = true;
            break;
        case 'w':
            if (!parse_width(arg, &opt.longest)) {
                fprintf(stderr, "levelview: the width must be a whole number of 1 or more: %s\n", printable(arg).c_str());
                usage_error();
            }
            break;
        case kCfa:
            if (!cfa_parse(arg, &cfa)) {
                fprintf(stderr, "levelview: unknown colour pattern '%s' (RGGB, BGGR, GRBG, GBRG or none)\n", arg);
                usage_error();
            }
            break;
        case 'h':
            fputs(kUsage, stdout);
            return 0;
        case kVersion:
            printf("levelview %s\n", LEVELKIT_VERSION);
            return 0;
        default:
            usage_error();
        }
    }
    if (argc - operands != 2)
        usage_error();
    const char *input = argv[operands], *picture = argv[operands + 1];

    const PictureType type = picture_type(picture);
    if (type == PICTURE_UNKNOWN)
        fail(picture, "unknown picture type: the name must end in .png or .bmp");
    if (type == PICTURE_PNG && !png_supported())
        fail(picture, "PNG pictures are not built into this program: name a .bmp picture");
    if (platform::same_file(input, picture))
        fail(picture, "is the input itself; not overwritten");

    // Large blocks from the heap, as levelfix takes them: the reader's
    // buffers, mapped in on their own, cost its threads' reads of the map
    // about three times the kernel's time. Nor is memory given back as
    // parts are freed, which cost several milliseconds at the end.
    platform::reuse_freed_blocks();
    platform::keep_freed_memory();
    GainFigures fig;
    ReducedMap map;
    ChannelFigures channels[CFA_CHANNELS];
    int w = 0, h = 0, pattern = CFA_NONE;  // the pattern from the map's top row
    if (!flat) {
        // The gains go back with the process: giving 490 MB back to the
        // system now would cost what the exit pays anyway, on top.
        static GainArray gains;
        GainMapFile file = open_gain_map(input);
        w = file.width;
        h = file.height;
        const size_t n = static_cast<size_t>(w) * h;
        // A map is in the flat's buffer order: top row first.
        pattern = cfa_top_down(cfa < 0 ? CFA_NONE : cfa, static_cast<size_t>(h));
        if (pattern != CFA_NONE)
            opt.block_multiple = 2;
        // Each gain takes two bytes of the file at least: a short file
        // never drives an allocation bigger than its own size.
        bool streamed = false;
        const long long base = ftell(file.f), bytes = platform::bytes_left(file.f);
        auto draw = [&file, base](size_t at, double *g) {
            return gain_near(file.f, base, static_cast<long long>(at), g);
        };
        MeasureOptions sampled = opt;
        sampled.tuning.sample = kTextSample;
        // Each gain drawn is a read of the file: on every core.
        sampled.tuning.draw_threads = std::min(platform::usable_cores(), 16u);
        if (pattern == CFA_NONE && base >= 0 && bytes >= static_cast<long long>(2 * n - 1)) {
            // A monochrome map's gains are kept nowhere: each block is
            // measured as the reader's threads hand it over, from their
            // own buffers, and a further pass of the ranks reads the map
            // again. Holding 490 MB of gains cost more than the measuring.
            auto again = [&file, base, input](const GainMeasure::Part &part) {
                if (!stream_gain_map_again(&file, base, [&part](size_t first, const double *g, size_t count) {
                        part(first, g, count);
                        return true;
                    }))
                    fail(input, "the map changed while it was read");
            };
            GainMeasure measure(w, h, sampled, draw, static_cast<size_t>(bytes), again);
            measure.place_brackets();
            streamed = stream_gain_map_open(&file, [&measure](size_t first, const double *g, size_t count) {
                return measure.take(first, g, count);
            });
            if (streamed) {
                measure.finish(&fig, &map);
                fclose(file.f);
                file.f = nullptr;
            }
        } else if (base >= 0 && bytes >= static_cast<long long>(2 * n - 1)) {
            // Each block measured as the reader hands it over, while the
            // other threads parse; the ranks' brackets from a sample of
            // the text first.
            reserve_gains(&gains, n);
            GainMeasure measure(gains.values, w, h, sampled, draw, static_cast<size_t>(bytes));
            // The brackets, and every measuring thread's arrays, before the
            // read: drawn beside the reader's threads, the sample took
            // several times as long, the arrays' memory stalled the
            // threads mapping in the gains' pages, and most rows of blocks
            // were left waiting for the brackets until after the read.
            measure.place_brackets();
            const double *store = gains.values;
            streamed = read_gain_map_placed(&file, &gains, [&measure, store](size_t first, size_t count) {
                measure.take(first, store + first, count);
            });
            if (streamed) {
                measure.finish(&fig, &map);
            } else {
                free(gains.values);
                gains = GainArray{nullptr, 0, 0};
            }
        }
        if (!streamed) {
            gains = read_gain_map(&file);
            measure_gains(gains.values, w, h, opt, &fig, &map);
        }
        if (pattern != CFA_NONE)
            measure_channels(gains.values, w, h, pattern, channels);
    } else if (!levelmap_reads(input)) {
        // Any other flat (float, 32-bit, compressed, in an extension, any
        // name): read as stored, each gain the flat's mean over every pixel
        // divided by the pixel, in double (a pixel of 0 gets gain 1).
        static std::vector<double> gains;
        if (!flat_gains(input, cfa, &gains, &w, &h, &pattern))
            return 1;
        if (pattern != CFA_NONE) {
            opt.block_multiple = 2;
            measure_channels(gains.data(), w, h, pattern, channels);
        }
        measure_gains(gains.data(), w, h, opt, &fig, &map);
    } else {
        Image *img = LoadImage(input, nullptr);
        if (!img) {
            printf("Loading image '%s' failed\n", printable(input).c_str());
            return 1;
        }
        if (img->depth != 16) {
            printf("Unsupported depth %d\n", img->depth);
            DestroyImage(img);
            return 1;
        }
        w = img->width;
        h = img->height;
        const long long n = static_cast<long long>(w) * h;
        if (n < 3) {
            printf("Frame of %lld pixels is too small for a gain map\n", n);
            DestroyImage(img);
            return 1;
        }
        char why[200];
        if (cfa < 0 && !cfa_of_image(img, &cfa, why, sizeof why)) {
            DestroyImage(img);
            fail(input, std::string(why) + "; --cfa gives the pattern");
        }
        pattern = cfa_top_down(cfa, static_cast<size_t>(h));
        const uint16_t *px = reinterpret_cast<const uint16_t *>(img->data);
        const double mean = flat_mean(px, static_cast<size_t>(n));
        printf("Average = %-5.2f\n", mean);
        if (pattern == CFA_NONE) {
            std::vector<double> table(kFlatGains);
            flat_gain_table(mean, table.data());
            measure_flat(px, table.data(), w, h, opt, &fig, &map);
        } else {
            // levelmap --cfa's gains: each channel's mean over its pixels.
            double means[CFA_CHANNELS];
            flat_channel_means(px, static_cast<size_t>(w), static_cast<size_t>(h), pattern, means);
            printf("Average R = %-5.2f\nAverage G = %-5.2f\nAverage B = %-5.2f\n", means[CFA_RED], means[CFA_GREEN],
                   means[CFA_BLUE]);
            std::vector<double> gains;
            colour_flat_gains(px, w, h, pattern, means, &gains);
            opt.block_multiple = 2;
            measure_channels(gains.data(), w, h, pattern, channels);
            measure_gains(gains.data(), w, h, opt, &fig, &map);
        }
        DestroyImage(img);
    }
    print_figures(fig);
    if (pattern != CFA_NONE)
        print_channels(channels);

    Picture pic;
    draw_gain_picture(map, fig, w, h, &pic);
    printf("Writing %s\n", printable(picture).c_str());
    fflush(stdout);
    // Opened only now: a bad map ends the process on the spot, and nothing
    // may be open then.
    PictureOutput out;
    std::string why;
    if (!out.open(picture, type, &why) || !out.write(pic, &why))
        fail(picture, why);
    return 0;
}
