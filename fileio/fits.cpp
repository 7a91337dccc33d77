// FITS reader and writer: one 2D image of 8 or 16 bits per pixel.
#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "fileio/fileio.h"
#include "fileio/internal.h"
#include "globals/globals.h"
#include "util/platform.h"
#include "util/printable.h"
#include "util/fatal.h"
#include "util/util.h"

namespace {

constexpr int kCard = 80;
constexpr int kCardsPerBlock = 36;
constexpr int kBlock = kCard * kCardsPerBlock;  // 2880

struct Card {
    std::string_view keyword;
    char value[kCard + 1];  // NUL-terminated for atoi/atof
};

// Keyword: up to the first blank or "="; value: after it, past any further
// blanks and "=", to the end of the card.
Card split_card(const unsigned char *raw)
{
    Card c;
    std::string_view text(reinterpret_cast<const char *>(raw), kCard);
    size_t end = text.find_first_of(" =");
    if (end == std::string_view::npos) {
        c.keyword = text;
        c.value[0] = '\0';
        return c;
    }
    c.keyword = text.substr(0, end);
    size_t v = end + 1;
    while (v < text.size() && (text[v] == ' ' || text[v] == '='))
        v++;
    size_t n = text.size() - v;
    memcpy(c.value, text.data() + v, n);
    c.value[n] = '\0';
    return c;
}

bool is_end_card(const unsigned char *raw)
{
    return split_card(raw).keyword == "END";
}

bool equals_ignoring_case(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); i++)
        if (tolower(static_cast<unsigned char>(a[i])) != tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// atof truncated toward zero to an int, as the x86 conversion does: values
// outside the int range (and NaN) give INT_MIN.
int truncate_to_int(double x)
{
    if (!(x > -2147483649.0 && x < 2147483648.0))
        return INT_MIN;
    return static_cast<int>(x);
}

void read_timestamp(Image *img, const char *value)
{
    const char *p = value;
    while (*p && !isdigit(static_cast<unsigned char>(*p)))
        p++;
    unsigned int sec;
    uint64_t tsc;
    if (sscanf(p, "%u/" LK_SCNu64, &sec, &tsc) == 2) {
        img->tm_sec = sec;
        img->tm_tsc = tsc;
    }
}

// Interprets one card; true when it is the END card.
bool interpret_card(Image *img, FitsInfo *fi, const unsigned char *raw)
{
    Card c = split_card(raw);
    std::string_view k = c.keyword;

    if (k == "END")
        return true;
    if (k == "SIMPLE") {
        if (c.value[0] != 'T')
            fatal_error("Tavrin: Only handle SIMPLE format\n");
    } else if (k == "BITPIX") {
        int v = atoi_pinned(c.value);
        if (v != 8 && v != 16)
            fatal_error("FITS error: depth %d not understood\n", v);
        img->depth = v;
    } else if (k == "NAXIS") {
        if (atoi_pinned(c.value) != 2)
            // The value is the file's text: control bytes in it are shown
            // escaped, never sent to the terminal.
            fatal_error("Tavrin: Unsupported header '%.*s = %s'\n", static_cast<int>(k.size()), k.data(),
                        printable(c.value).c_str());
    } else if (k == "NAXIS1") {
        img->width = atoi_pinned(c.value);
    } else if (k == "NAXIS2") {
        img->height = atoi_pinned(c.value);
    } else if (k == "BSCALE") {
        // strtod is atof, and on Windows the correctly rounded one of
        // mingw-w64 that also reads "nan" and "inf" as glibc does.
        double x = strtod(c.value, nullptr);
        // NaN passes both range tests; refuse it with them.
        if (x < 0.99 || x > 2.0 || std::isnan(x))
            fatal_error("FITS: BSCALE of %f is out of accepted range\n", x);
        fi->bscale = x;
    } else if (k == "BZERO") {
        int v = truncate_to_int(strtod(c.value, nullptr));
        if (v < 0 || v > 32768)
            fatal_error("FITS: BZERO value of %d out of accepted range\n", v);
        fi->bzero = v;
    } else if (equals_ignoring_case(k, "COMMENT")) {
        if (strlen(c.value) >= 13 &&
            equals_ignoring_case(std::string_view(c.value, 13), "'__TIMESTAMP'"))
            read_timestamp(img, c.value);
    }
    return false;
}

bool printable_block(const unsigned char *b)
{
    return std::all_of(b, b + kBlock, [](unsigned char ch) { return ch >= 0x20 && ch <= 0x7E; });
}

// A first block without END may be followed by more header blocks: all
// printable text, the last of them holding END. Capture programs write
// headers of several blocks. Without such an END the first block alone is
// the header and the stream is put back where the data would start.
void read_continuation_blocks(FILE *f, Image *img, FitsInfo *fi)
{
    long start = ftell(f);
    if (start < 0)
        return;

    unsigned char block[kBlock];
    long blocks = 0;
    bool found = false;
    while (fread(block, 1, kBlock, f) == static_cast<size_t>(kBlock) && printable_block(block)) {
        blocks++;
        for (int i = 0; i < kCardsPerBlock && !found; i++)
            found = is_end_card(block + i * kCard);
        if (found)
            break;
    }
    if (fseek(f, start, SEEK_SET) != 0)
        fatal_error("Error seeking for %s\n", printable(img->src_fname ? img->src_fname : "(null)").c_str());
    if (!found)
        return;

    for (long b = 0; b < blocks; b++) {
        if (fread(block, 1, kBlock, f) != static_cast<size_t>(kBlock))
            fatal_error("Tavrin: Short read on header line %ld\n", (b + 1) * kCardsPerBlock + 1);
        for (int i = 0; i < kCardsPerBlock; i++)
            if (interpret_card(img, fi, block + i * kCard))
                return;
    }
}

// The name as messages show it: control bytes escaped.
std::string name_of(const Image *img)
{
    return img->src_fname ? printable(img->src_fname) : "(unnamed)";
}

}  // namespace

int load_fits_header(FILE *f, Image *img)
{
    // The depth is not known yet: BZERO starts at 0.
    FitsInfo *fi = new_fits_info(0);
    fi->header = static_cast<unsigned char *>(ZeroMalloc(kBlock));
    img->info = fi;

    bool ended = false;
    for (int n = 1; n <= kCardsPerBlock && !ended; n++) {
        unsigned char *card = fi->header + kCard * (n - 1);
        if (fread(card, 1, kCard, f) != static_cast<size_t>(kCard))
            fatal_error("Tavrin: Short read on header line %d\n", n);
        if (interpret_card(img, fi, card)) {
            // The rest of the block is kept but not interpreted.
            size_t rest = static_cast<size_t>(kCard) * (kCardsPerBlock - n);
            if (fread(card + kCard, 1, rest, f) != rest) {
                // A file that ends here is reported by the data reader.
            }
            ended = true;
        }
    }
    if (!ended)
        read_continuation_blocks(f, img, fi);

    if (img->depth == 8)
        fi->bzero = 0;
    return 1;
}

int InvertImage(Image *img)
{
    int bpp;
    switch (img->depth) {
    case 8: bpp = 1; break;
    case 16: bpp = 2; break;
    case 24: bpp = 3; break;
    default: return 1;
    }
    size_t row = static_cast<size_t>(img->width) * bpp;
    if (row == 0 || img->height < 2)
        return 1;
    unsigned char *tmp = static_cast<unsigned char *>(Malloc(static_cast<int>(row)));
    for (int r = 0; r < img->height / 2; r++) {
        unsigned char *a = img->data + row * r;
        unsigned char *b = img->data + row * (img->height - 1 - r);
        memcpy(tmp, a, row);
        memcpy(a, b, row);
        memcpy(b, tmp, row);
    }
    free(tmp);
    return 1;
}

namespace {

// Reads n bytes into a new buffer, never allocating more than the file can
// supply: a short file is reported before any large allocation is made.
unsigned char *read_pixels(FILE *f, int n)
{
    long long left = platform::bytes_left(f);
    if (left >= 0) {
        if (left < n)
            fatal_error("Error in reading data, only read %d bytes of %d\n", static_cast<int>(left), n);
        unsigned char *data = static_cast<unsigned char *>(Malloc(n));
        size_t got = fread(data, 1, static_cast<size_t>(n), f);
        if (got != static_cast<size_t>(n)) {
            free(data);  // a caught fault goes on past this frame
            fatal_error("Error in reading data, only read %d bytes of %d\n", static_cast<int>(got), n);
        }
        return data;
    }
    // Not a regular file: grow the buffer as the bytes arrive.
    int cap = std::min(n, 1 << 20);
    unsigned char *data = static_cast<unsigned char *>(Malloc(cap));
    int got = 0;
    while (got < n) {
        if (got == cap) {
            cap = static_cast<int>(std::min<long long>(n, 2LL * cap));
            unsigned char *bigger = static_cast<unsigned char *>(realloc(data, static_cast<size_t>(cap)));
            if (!bigger) {
                free(data);
                fatal_error("Malloc: Out of Memory\n");
            }
            data = bigger;
        }
        size_t r = fread(data + got, 1, static_cast<size_t>(cap - got), f);
        if (r == 0)
            break;
        got += static_cast<int>(r);
    }
    if (got != n) {
        free(data);
        fatal_error("Error in reading data, only read %d bytes of %d\n", got, n);
    }
    return data;
}

// 16-bit samples as loaded: big-endian to host order, BZERO added with
// 16-bit wrap-around, optional stretch to the full range. One pass for the
// swap and the maximum, one table lookup a pixel for the stretch.
void normalise_16(Image *img, int bzero, FitsValues values)
{
    uint16_t *px = reinterpret_cast<uint16_t *>(img->data);
    size_t count = static_cast<size_t>(img->width) * img->height;
    const uint16_t add = static_cast<uint16_t>(bzero);

    unsigned max = 0;
    for (size_t i = 0; i < count; i++) {
        const unsigned char *b = img->data + 2 * i;
        uint16_t v = static_cast<uint16_t>(be16(b) + add);
        px[i] = v;
        max = std::max<unsigned>(max, v);
    }
    if (values == FitsValues::kAsStored)
        return;

    if (max <= 255) {
        if (values == FitsValues::kSettings)
            Print("possible 8-bit unsigned data, scaling to 16bpp...\n");
        for (size_t i = 0; i < count; i++)
            px[i] = static_cast<uint16_t>(px[i] << 8);
        max *= 256;
    }

    bool stretch;
    if (values == FitsValues::kPerFrame) {
        // What a process that loads only this frame decides.
        stretch = max < FITS_FAINT_BELOW;
    } else {
        // Deliberately process-wide: the first 16-bit frame whose pixels
        // are read decides, and its decision holds for every later frame,
        // so that a series of frames is stretched alike (or not at all).
        if (InputHistoStretch == -1)
            InputHistoStretch = max < FITS_FAINT_BELOW ? 1 : 0;
        stretch = InputHistoStretch == 1;
    }

    if (stretch && max > 0) {
        // Extended precision: for some max, max * (65530 / max) falls just
        // below 65530 and must truncate to 65529.
        const long double factor = 65530.0L / max;
        std::vector<uint16_t> table(max + 1);
        for (unsigned v = 0; v <= max; v++) {
            long double x = v * factor;
            if (x > 65535.0L)
                x = 65535.0L;
            table[v] = static_cast<uint16_t>(x);
        }
        for (size_t i = 0; i < count; i++)
            px[i] = table[px[i]];
    }
}

void clear_marker_pixels(Image *img, size_t bytes_per_pixel)
{
    size_t count = static_cast<size_t>(img->width) * img->height;
    memset(img->data, 0, std::min<size_t>(count, FITS_MARKER_PIXELS) * bytes_per_pixel);
}

}  // namespace

int load_fits_data(FILE *f, Image *img, int flags)
{
    return load_fits_data_as(f, img, flags, FitsValues::kSettings);
}

int load_fits_data_as(FILE *f, Image *img, int flags, FitsValues values)
{
    FitsInfo *fi = static_cast<FitsInfo *>(img->info);
    int n = buffer_bytes(img->width, img->height, img->depth);
    if (n < 0)
        fatal_error("FITS: image size %d x %d at %d bits in '%s' is not supported\n", img->width,
                    img->height, img->depth, name_of(img).c_str());
    img->data = nullptr;

    switch (flags) {
    case kLoadPixels:
        img->data = read_pixels(f, n);
        break;
    case kSkipPixels:
        if (fseek(f, n, SEEK_CUR) != 0)
            fatal_error("Error seeking on %s\n", name_of(img).c_str());
        break;
    default:
        fatal_error("load_fits_data: Unknown flags value %d\n", flags);
    }

    if (flags == kLoadPixels && img->depth == 16) {
        normalise_16(img, fi->bzero, values);
        // The setting's 0, its default, means "turn the rows over" (the
        // buffer then starts with the picture's top row); non-zero keeps
        // the file's order. 8-bit frames are turned over either way.
        if (doInvertImage == 0)
            InvertImage(img);
        clear_marker_pixels(img, 2);
        fi->bzero = 32768;
    } else if (flags == kLoadPixels && img->depth == 8) {
        InvertImage(img);
        clear_marker_pixels(img, 1);
    }

    if (n % kBlock != 0 && fseek(f, kBlock - n % kBlock, SEEK_CUR) != 0)
        fatal_error("Error seeking for %s\n", name_of(img).c_str());
    return 1;
}

// ---------------------------------------------------------------- writer

namespace {

// Formats card k of a header block. Every card format is at least 80
// characters wide; what it makes beyond the 80th (the timestamp card's last
// blank) is not part of the card, and a shorter result would be blank-filled.
void put_card(unsigned char *block, int k, const char *format, ...) LEVELKIT_PRINTF(3, 4);
void put_card(unsigned char *block, int k, const char *format, ...)
{
    char text[kCard + 64];
    va_list ap;
    va_start(ap, format);
    int len = vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    if (len < kCard)
        memset(text + std::max(len, 0), ' ', static_cast<size_t>(kCard - std::max(len, 0)));
    memcpy(block + kCard * k, text, kCard);
}

}  // namespace

int fits_writer_cards(const Image *img, unsigned char *out)
{
    const FitsInfo *fi = static_cast<const FitsInfo *>(img->info);
    // BSCALE goes out as an integer; 0.99 up to 1 would truncate to 0,
    // which declares every sample equal to BZERO, so those become 1.
    double bs = fi->bscale;
    int bscale = bs >= 1.0 && bs < 2147483648.0 ? static_cast<int>(bs)
                 : bs >= 2147483648.0           ? INT_MAX
                                                : 1;

    int k = 0;
    put_card(out, k++, "%-8.8s=%21.21s%50s", "SIMPLE", "T", "");
    put_card(out, k++, "%-8.8s=%21d%50s", "BITPIX", img->depth, "");
    put_card(out, k++, "%-8.8s=%21s%50s", "NAXIS", "2", "");
    put_card(out, k++, "%-8.8s=%21d%50s", "NAXIS1", img->src_width, "");
    put_card(out, k++, "%-8.8s=%21d%50s", "NAXIS2", img->src_height, "");
    put_card(out, k++, "%-8.8s=%21d%50s", "BSCALE", bscale, "");
    put_card(out, k++, "%-8.8s=%21d%50s", "BZERO", fi->bzero, "");
    put_card(out, k++, "%-8.8s=%21d%50s", "DATAMIN", 0, "");
    put_card(out, k++, "%-8.8s=%21d%50s", "DATAMAX", img->depth == 8 ? 255 : 65535, "");
    if (img->tm_sec || img->tm_tsc)
        put_card(out, k++, "%-8.8s= '__TIMESTAMP' %10u/%-20" PRIu64 "%26s", "COMMENT", img->tm_sec,
                 img->tm_tsc, "");
    return k;
}

bool fits_end_card(const unsigned char *card) { return is_end_card(card); }

std::string_view fits_card_keyword(const unsigned char *card) { return split_card(card).keyword; }

bool fits_timestamp_card(const unsigned char *card)
{
    Card c = split_card(card);
    return equals_ignoring_case(c.keyword, "COMMENT") && strlen(c.value) >= 13 &&
           equals_ignoring_case(std::string_view(c.value, 13), "'__TIMESTAMP'");
}

bool fits_text_block(const unsigned char *block) { return printable_block(block); }

int write_fits_header(FILE *f, Image *img)
{
    // Formatting 36 cards per frame is wasted work when a series of frames of
    // one size and scaling is saved; the block is rebuilt only when one of
    // the values it was built from changes. Process-wide and unguarded:
    // SaveImage's callers save from one thread at a time. The programs that
    // write frames from several threads (levelbatch) write their headers
    // through write_fits_header_cards, which keeps no state.
    static struct {
        unsigned char *buffer = nullptr;
        double last_bscale = -1.0;
        int last_depth = -1, last_bzero = -1, last_w = -1, last_h = -1;
        uint32_t tm_sec = 0;
        uint64_t tm_tsc = 0;
    } cache;

    const FitsInfo *fi = static_cast<const FitsInfo *>(img->info);
    bool same = cache.buffer && fi->bscale == cache.last_bscale && fi->bzero == cache.last_bzero &&
                img->depth == cache.last_depth && img->src_width == cache.last_w &&
                img->src_height == cache.last_h && img->tm_sec == cache.tm_sec &&
                img->tm_tsc == cache.tm_tsc;
    if (!same) {
        if (!cache.buffer)
            cache.buffer = static_cast<unsigned char *>(Malloc(kBlock + 1));

        int k = fits_writer_cards(img, cache.buffer);
        put_card(cache.buffer, k++, "%-80.80s", "END");
        while (k < kCardsPerBlock)
            put_card(cache.buffer, k++, "%80s", "");
        cache.buffer[kBlock] = '\0';

        cache.last_bscale = fi->bscale;
        cache.last_bzero = fi->bzero;
        cache.last_depth = img->depth;
        cache.last_w = img->src_width;
        cache.last_h = img->src_height;
        cache.tm_sec = img->tm_sec;
        cache.tm_tsc = img->tm_tsc;
    }

    if (fwrite(cache.buffer, kBlock, 1, f) != 1) {
        Print("Short write on FITS header\n");
        return 0;
    }
    return 1;
}

int max_histo_8(Image *img)
{
    int histo[256] = {0};
    int n = 0;
    size_t count = static_cast<size_t>(img->width) * img->height;
    for (size_t i = 0; i < count; i++) {
        int v = img->data[i];
        if (v >= ThreshHold) {
            histo[v]++;
            n++;
        }
    }
    int limit = n / 100, total = 0;
    for (int v = 255; v >= 1; v--) {
        total += histo[v];
        if (total >= limit)
            return v;
    }
    return 0;
}

int max_histo_16(Image *img)
{
    constexpr int kBins = 656;
    int histo[kBins] = {0};
    int n = 0;
    long threshold = static_cast<long>(ThreshHold) * 256;
    const uint16_t *px = reinterpret_cast<const uint16_t *>(img->data);
    size_t count = static_cast<size_t>(img->width) * img->height;
    for (size_t i = 0; i < count; i++) {
        int v = px[i];
        if (v >= threshold) {
            histo[v / 100]++;
            n++;
        }
    }
    int limit = n / 100, total = 0;
    for (int k = kBins - 1; k >= 1; k--) {
        total += histo[k];
        if (total >= limit)
            return k * 100;
    }
    return 0;
}

namespace {

// Rewrites the image's own pixels: v * HistoStretch / bright-end level.
void stretch_before_write(Image *img)
{
    size_t count = static_cast<size_t>(img->width) * img->height;
    if (img->depth == 8) {
        unsigned level = static_cast<unsigned>(max_histo_8(img));
        const long double factor = static_cast<long double>(static_cast<unsigned>(HistoStretch)) / level;
        for (size_t i = 0; i < count; i++) {
            long double x = img->data[i] * factor;
            // A level of 0 gives an infinite factor; 0 x inf is NaN and stays 0.
            img->data[i] = x >= 255.0L ? 255 : x > 0 ? static_cast<unsigned char>(x) : 0;
        }
    } else {
        uint16_t *px = reinterpret_cast<uint16_t *>(img->data);
        unsigned level = static_cast<unsigned>(max_histo_16(img));
        const long double factor =
            static_cast<long double>(static_cast<unsigned>(HistoStretch) * 256u) / level;
        for (size_t i = 0; i < count; i++) {
            long double x = px[i] * factor;
            px[i] = x >= 65535.0L ? 65535 : x > 0 ? static_cast<uint16_t>(x) : 0;
        }
    }
}

// Marker level on a scale whose top is `top`: White / 255 of it, truncated.
long long marker_level(long double top)
{
    long double p = (White / 255.0L) * top;
    if (p > top)
        p = top;
    if (p < -top)
        p = -top;
    return static_cast<long long>(p);
}

}  // namespace

namespace {

// The part of the buffer that is written: src_width x src_height pixels,
// centred (halves rounded toward zero).
struct Window {
    int x0, y0, width, height;
};

// Every pixel of the buffer into out as stored: less BZERO, wrapped to the
// sample width, 16-bit samples most significant byte first. One subtraction
// and one store a pixel.
void encode_samples(const Image *img, int bzero, unsigned char *out)
{
    const size_t count = static_cast<size_t>(img->width) * img->height;
    if (img->depth == 16) {
        const uint16_t *px = reinterpret_cast<const uint16_t *>(img->data);
        const uint16_t sub = static_cast<uint16_t>(bzero);
        for (size_t i = 0; i < count; i++)
            put_be16(out + 2 * i, static_cast<uint16_t>(px[i] - sub));
    } else {
        const unsigned char sub = static_cast<unsigned char>(bzero);
        for (size_t i = 0; i < count; i++)
            out[i] = static_cast<unsigned char>(img->data[i] - sub);
    }
}

// Black and white in the first two pixels of the window, in the encoded
// samples only: the image keeps its own values. An 8-bit marker is not
// offset by BZERO.
void put_markers(const Image *img, const Window &win, int bzero, unsigned char *out)
{
    const size_t window = static_cast<size_t>(win.width) * win.height;
    for (int m = 0; m < FITS_MARKER_PIXELS && static_cast<size_t>(m) < window; m++) {
        const size_t at = static_cast<size_t>(win.y0 + m / win.width) * img->width + win.x0 +
                          m % win.width;
        if (img->depth == 16) {
            const long long level = m == 0 ? 0 : marker_level(65535.0L);
            put_be16(out + 2 * at, static_cast<uint16_t>(level - bzero));
        } else {
            out[at] = m == 0 ? 0 : static_cast<unsigned char>(marker_level(255.0L));
        }
    }
}

// The window's rows from the encoded buffer, its last row first, each in
// one write, then zero fill to a whole block (not checked: the close is).
bool write_window(FILE *f, const Image *img, const Window &win, const unsigned char *out)
{
    const int bpp = img->depth / 8;
    const size_t row_bytes = static_cast<size_t>(win.width) * bpp;
    // A window of empty rows writes nothing: a file may declare billions
    // of them.
    for (int r = win.y0 + win.height - 1; row_bytes > 0 && r >= win.y0; r--) {
        const unsigned char *row = out + (static_cast<size_t>(r) * img->width + win.x0) * bpp;
        if (fwrite(row, 1, row_bytes, f) != row_bytes) {
            Print("Short write on output to %s\n", printable(img->dest_fname).c_str());
            return false;
        }
    }
    static const unsigned char zeros[kBlock] = {0};
    const size_t written = row_bytes * win.height;
    if (written % kBlock)
        fwrite(zeros, 1, kBlock - written % kBlock, f);
    return true;
}

}  // namespace

int write_fits_data(FILE *f, Image *img)
{
    if (img->depth != 8 && img->depth != 16) {
        Print("write_fits_data: Invalid depth %d\n", img->depth);
        return 0;
    }
    const int w = img->width, h = img->height, sw = img->src_width, sh = img->src_height;
    if (sw < 0 || sh < 0 || sw > w || sh > h) {
        Print("write_fits_data: window of %dx%d does not fit the %dx%d image of %s\n", sw, sh, w, h,
              img->dest_fname);
        return 0;
    }
    int n = buffer_bytes(w, h, img->depth);
    if (n < 0 || (n > 0 && !img->data)) {
        Print("write_fits_data: no pixel data to write to %s\n", printable(img->dest_fname).c_str());
        return 0;
    }
    const int bzero = static_cast<const FitsInfo *>(img->info)->bzero;
    const Window win = {(w - sw) / 2, (h - sh) / 2, sw, sh};

    unsigned char *out = static_cast<unsigned char *>(Malloc(n));
    if (HistoStretch)
        stretch_before_write(img);
    encode_samples(img, bzero, out);
    if (HistoProtect)
        put_markers(img, win, bzero, out);
    const bool written = write_window(f, img, win, out);
    free(out);
    return written ? 1 : 0;
}

namespace {

// The bytes a fully buffered stream of the GNU C library holds after an
// fwrite of n bytes when it held `held` in a buffer of `size`: it fills the
// buffer, writes it when full, writes whole buffers' worth straight
// through, and keeps the rest.
size_t held_after(size_t held, size_t n, size_t size)
{
    return n <= size - held ? held + n : (n - (size - held)) % size;
}

// The window's data, `rows` rows of row_bytes in file order, is written in
// pieces of `piece` bytes instead of row by row when the stream then hands
// the system the same bytes by the end as the rows would, and keeps the
// same bytes back: a write that fails anywhere then fails in one of the
// pieces where it would have in one of the rows, and one past them shows
// at the close in both.
bool pieces_do_as_rows(FILE *f, size_t row_bytes, int rows, size_t piece)
{
    size_t size, pending;
    if (!platform::stream_buffer(f, &size, &pending))
        return false;
    size_t by_rows = pending, by_pieces = pending;
    for (int r = 0; r < rows; r++)
        by_rows = held_after(by_rows, row_bytes, size);
    for (size_t left = row_bytes * rows; left > 0; left -= std::min(left, piece))
        by_pieces = held_after(by_pieces, std::min(left, piece), size);
    return by_pieces == by_rows;
}

}  // namespace

int write_fits_encoded_data(FILE *f, Image *img)
{
    const int w = img->width, h = img->height;
    int n = buffer_bytes(w, h, 16);
    if (n < 0 || (n > 0 && !img->data)) {
        Print("write_fits_data: no pixel data to write to %s\n", printable(img->dest_fname).c_str());
        return 0;
    }
    const int bzero = static_cast<const FitsInfo *>(img->info)->bzero;
    // The markers of write_fits_data, at their places in file order.
    const size_t count = static_cast<size_t>(w) * h;
    for (int m = 0; HistoProtect && m < FITS_MARKER_PIXELS && static_cast<size_t>(m) < count; m++) {
        const long long level = m == 0 ? 0 : marker_level(65535.0L);
        const size_t at = static_cast<size_t>(h - 1 - m / w) * w + m % w;
        put_be16(img->data + 2 * at, static_cast<uint16_t>(level - bzero));
    }
    const size_t row_bytes = static_cast<size_t>(w) * 2;
    // Pieces of 1 MiB: at 61 Mpx the data took 0.04 s so against 0.09 s row
    // by row and 0.12 to 0.44 s in one call.
    const size_t piece = size_t{1} << 20;
    if (row_bytes > 0 && h > 0 && pieces_do_as_rows(f, row_bytes, h, piece)) {
        for (size_t at = 0, all = row_bytes * h; at < all; at += piece) {
            const size_t part = std::min(piece, all - at);
            if (fwrite(img->data + at, 1, part, f) != part) {
                Print("Short write on output to %s\n", printable(img->dest_fname).c_str());
                return 0;
            }
        }
    } else {
        for (int r = 0; row_bytes > 0 && r < h; r++) {
            if (fwrite(img->data + r * row_bytes, 1, row_bytes, f) != row_bytes) {
                Print("Short write on output to %s\n", printable(img->dest_fname).c_str());
                return 0;
            }
        }
    }
    static const unsigned char zeros[kBlock] = {0};
    const size_t written = row_bytes * h;
    if (written % kBlock)
        fwrite(zeros, 1, kBlock - written % kBlock, f);
    return 1;
}

int write_fits_data_in_place(FILE *f, Image *img)
{
    const int w = img->width, h = img->height, sw = img->src_width, sh = img->src_height;
    if ((img->depth != 8 && img->depth != 16) || sw < 0 || sh < 0 || sw > w || sh > h ||
        buffer_bytes(w, h, img->depth) < 0 || (w > 0 && h > 0 && !img->data))
        return 0;
    const int bzero = static_cast<const FitsInfo *>(img->info)->bzero;
    const Window win = {(w - sw) / 2, (h - sh) / 2, sw, sh};
    if (HistoStretch)
        stretch_before_write(img);
    // Each sample is read before its own two bytes are stored: safe in place.
    encode_samples(img, bzero, img->data);
    if (HistoProtect)
        put_markers(img, win, bzero, img->data);

    const size_t row_bytes = static_cast<size_t>(sw) * (img->depth / 8);
    for (int r = win.y0 + sh - 1; row_bytes > 0 && r >= win.y0; r--) {
        const unsigned char *row = img->data + (static_cast<size_t>(r) * w + win.x0) * (img->depth / 8);
        if (fwrite(row, 1, row_bytes, f) != row_bytes)
            return 0;
    }
    static const unsigned char zeros[kBlock] = {0};
    const size_t written = row_bytes * sh;
    if (written % kBlock && fwrite(zeros, 1, kBlock - written % kBlock, f) != kBlock - written % kBlock)
        return 0;
    return 1;
}
