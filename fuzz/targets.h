// The entry points through which the fuzzers and the regression tests feed
// outside input to the library: one call per kind of file. Each returns
// normally when the input was handled, or ends the process the way the
// library does for a bad file (a message and exit status 1). Anything else
// (a signal, a sanitizer report, a broken invariant) is a finding.
#ifndef LEVELKIT_FUZZ_TARGETS_H
#define LEVELKIT_FUZZ_TARGETS_H

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <memory>
#include <vector>

#include "fileio/fileio.h"
#include "fileio/fits_stored.h"
#include "fileio/frame.h"
#include "fileio/frame_backend.h"
#include "fileio/frame_internal.h"
#include "fileio/internal.h"
#include "globals/globals.h"

namespace lkfuzz {

// A broken invariant: reported like a sanitizer finding.
[[noreturn]] inline void Broken(const char *what)
{
    fprintf(stderr, "==invariant== %s\n", what);
    fflush(nullptr);
    abort();
}

// What a loaded record must hold, whatever the file said.
inline void CheckRecord(const Image *img)
{
    if (img->width < 0 || img->height < 0)
        Broken("negative size in a loaded image");
    int n = buffer_bytes(img->width, img->height, img->depth);
    if (n < 0)
        Broken("loaded image whose byte count does not fit an int");
    if (n > 0 && !img->data)
        Broken("loaded image without pixels");
    if (!img->info)
        Broken("loaded image without its info block");
}

// Loads the file through the front end (its name's extension picks the
// reader) and, when it loads, saves it again to /dev/null, so that the
// writer sees whatever the reader made of the file.
inline void LoadAndSave(const char *path)
{
    Image *img = LoadImage(path, "/dev/null");
    if (!img)
        return;
    CheckRecord(img);
    WriteImage(img);
    DestroyImage(img);
}

// A frame through the reporting load, in both value modes, and when it
// loads, written again with its carried cards and a HISTORY line: a bad
// frame must give a reason, never end the process.
inline void LoadFrame(const char *path)
{
    for (int values : {FITS_VALUES_PER_FRAME, FITS_VALUES_AS_STORED}) {
        char why[256];
        char *cards = nullptr;
        int ncards = -1;
        Image *img = load_fits_frame(path, values, &cards, &ncards, why, sizeof why);
        if (!img) {
            if (!why[0] || cards || ncards != 0)
                Broken("a frame that did not load without a reason, or with cards");
            continue;
        }
        CheckRecord(img);
        if (!cards || ncards < 0)
            Broken("a loaded frame without its cards");
        char *carried = nullptr, *history = nullptr;
        int ncarried = 0, nhistory = 0;
        if (!select_carried_cards(cards, ncards, &carried, &ncarried) || ncarried > ncards ||
            !make_history_cards("levelbatch: fuzz \x01", &history, &nhistory))
            Broken("the cards of a loaded frame cannot be carried");
        std::string all = std::string(carried, static_cast<size_t>(ncarried) * 80) +
                          std::string(history, static_cast<size_t>(nhistory) * 80);
        FILE *out = fopen("/dev/null", "wb");
        if (out) {
            if (img->depth == 8 || img->depth == 16) {
                if (!write_fits_header_cards(out, img, all.data(), ncarried + nhistory))
                    Broken("carried cards refused by the writer");
                write_fits_data_in_place(out, img);
            }
            fclose(out);
        }
        free(cards);
        free(carried);
        free(history);
        DestroyImage(img);
    }
    // The record without the pixels: it must give a reason when refused,
    // and when it is given, the frame it describes must load as stored
    // into a record of the same fields, with its samples where it says.
    char why[256];
    FitsLayout layout = {};
    Image *rec = load_fits_frame_record(path, nullptr, &layout, why, sizeof why);
    if (!rec) {
        if (!why[0])
            Broken("a frame record refused without a reason");
        return;
    }
    Image *full = load_fits_frame(path, FITS_VALUES_AS_STORED, nullptr, nullptr, why, sizeof why);
    if (!full)
        Broken("a frame whose record was given does not load");
    const FitsInfo *a = static_cast<const FitsInfo *>(rec->info), *b = static_cast<const FitsInfo *>(full->info);
    if (rec->data || rec->width != full->width || rec->height != full->height || rec->depth != 16 ||
        full->depth != 16 || rec->src_width != full->src_width || rec->src_height != full->src_height ||
        rec->tm_sec != full->tm_sec || rec->tm_tsc != full->tm_tsc || a->bzero != b->bzero ||
        a->bscale != b->bscale || layout.width != full->width || layout.height != full->height ||
        layout.data_offset < 2880 || layout.data_offset % 2880 != 0)
        Broken("a frame record differs from the loaded frame's");
    DestroyImage(full);
    DestroyImage(rec);
}

// The stored-sample paths of a 16-bit frame against its values read whole
// (`whole`, top row first): the scan's decision and sum over all but the
// marker pixels; the encoded buffer filled from the file in pieces of 1 to
// 7 pixels, and from the loaded values two rows at a time, each value
// handed over as loaded and left as it was: both give the file's samples,
// the marker pixels' cleared.
struct CheckValues {
    const uint16_t *whole;
    bool *fault;
    uint16_t operator()(size_t k, uint16_t v) const
    {
        *fault |= v != (k < FITS_MARKER_PIXELS ? 0 : whole[k]);
        return v;
    }
};

inline void CheckStoredSamples(FILE *f, const FitsLayout &layout, Image *img, const uint16_t *whole)
{
    const size_t w = static_cast<size_t>(layout.width), h = static_cast<size_t>(layout.height), n = w * h;
    uint64_t sum = 0, scanned = 0;
    bool bright = false;
    for (size_t i = FITS_MARKER_PIXELS; i < n; i++) {
        sum += whole[i];
        bright |= whole[i] >= FITS_FAINT_BELOW;
    }
    int kept = -1, kept_early = -1;
    char why[256];
    if (!scan_fits_values(f, &layout, &kept, &scanned, why, sizeof why) ||
        !scan_fits_values(f, &layout, &kept_early, nullptr, why, sizeof why) || kept != bright ||
        kept_early != bright || scanned != sum)
        Broken("the scan of the stored values disagrees with the values read");

    bool fault = false;
    const CheckValues check = {whole, &fault};
    const uint16_t bzero = static_cast<uint16_t>(static_cast<const FitsInfo *>(img->info)->bzero);
    std::vector<uint16_t> from_file(n), from_values(whole, whole + n);
    // A loaded buffer's marker pixels are cleared.
    std::fill(from_values.begin(), from_values.begin() + std::min<size_t>(n, FITS_MARKER_PIXELS), 0);
    unsigned char *own = img->data;
    img->data = reinterpret_cast<unsigned char *>(from_file.data());
    for (size_t k = 0, piece = 1; k < n; k += piece, piece = piece % 7 + 1)
        if (!fix_fits_samples(f, &layout, img, k, std::min(piece, n - k), check, why, sizeof why))
            Broken("stored samples the band reader read cannot be fixed");
    if (fix_fits_samples(f, &layout, img, n, 1, check, why, sizeof why))
        Broken("pixels outside the frame were fixed");
    img->data = reinterpret_cast<unsigned char *>(from_values.data());
    for (size_t r = 0; r < (h + 1) / 2; r += 2)
        if (!fix_fits_rows(img, r, std::min(r + 2, (h + 1) / 2), check))
            Broken("a loaded frame's rows cannot be fixed");
    img->data = own;
    if (fault)
        Broken("a value handed over is not the value loaded");
    for (size_t k = 0; k < n; k++) {
        const size_t at = (h - 1 - k / w) * w + k % w;
        const unsigned char *a = reinterpret_cast<const unsigned char *>(&from_file[at]);
        const uint16_t want = k < FITS_MARKER_PIXELS ? 0 : whole[k];
        if (static_cast<uint16_t>((a[0] << 8 | a[1]) + bzero) != want || from_values[at] != from_file[at])
            Broken("an encoded buffer differs from the values it was filled with");
    }
}

// A 16-bit frame read in row bands: bands of 1, 2 and 3 rows give the
// values of one read of the whole data unit, a band outside the frame is
// refused, and where the reporting load takes the frame as stored it holds
// the same values (but pixels 0 and 1, which it clears).
inline void ReadBands(const char *path)
{
    FILE *f = fopen(path, "rb");
    if (!f)
        return;
    Image *img = CreateImage();
    img->src_fname = CopyString(path);
    FitsLayout layout;
    if (load_fits_layout(f, img, &layout)) {
        const int w = layout.width, h = layout.height;
        const size_t n = static_cast<size_t>(w) * static_cast<size_t>(h);
        uint16_t *whole = static_cast<uint16_t *>(malloc(n * 2));
        uint16_t *band = static_cast<uint16_t *>(malloc(static_cast<size_t>(w) * 3 * 2));
        if (!read_fits_band(f, &layout, 0, h, whole))
            Broken("a frame whose data unit the layout checked cannot be read");
        for (int rows = 1; rows <= 3; rows++)
            for (int r = 0; r < h; r += rows) {
                int count = rows < h - r ? rows : h - r;
                if (!read_fits_band(f, &layout, r, count, band) ||
                    memcmp(band, whole + static_cast<size_t>(r) * w, static_cast<size_t>(count) * w * 2) != 0)
                    Broken("a band differs from the same rows of the whole frame");
            }
        if (read_fits_band(f, &layout, h, 1, band) || read_fits_band(f, &layout, -1, 1, band) ||
            read_fits_band(f, &layout, 0, h + 1, whole))
            Broken("a band outside the frame was read");
        char why[256];
        Image *stored = load_fits_frame(path, FITS_VALUES_AS_STORED, nullptr, nullptr, why, sizeof why);
        if (stored) {
            if (stored->width != w || stored->height != h || stored->depth != 16 ||
                (n > 2 && memcmp(stored->data + 4, whole + 2, (n - 2) * 2) != 0))
                Broken("the band reader and the reporting load disagree on the values as stored");
            DestroyImage(stored);
        }
        if (doInvertImage == 0)
            CheckStoredSamples(f, layout, img, whole);
        free(whole);
        free(band);
    }
    fclose(f);
    DestroyImage(img);
}


// The frame reader's checks on one opened frame: every type in both row
// orders, bands of 1 to 3 rows equal to the same rows of the whole, a
// band outside refused, a reason for every failure.
inline void CheckFrameReads(FrameInfo *f)
{
    if (f->width == 0 || f->height == 0 || f->ncards < 0 || !f->cards ||
        strlen(f->cards) > static_cast<size_t>(f->ncards) * 80)
        Broken("an opened frame without a size or its cards");
    const size_t n = f->width * f->height;
    for (int type : {FRAME_NATIVE, FRAME_U16, FRAME_F32, FRAME_F64, FRAME_I8, FRAME_U32}) {
        const size_t bytes = frame_sample_bytes(type == FRAME_NATIVE ? f->native_type : type);
        if (bytes == 0)
            Broken("a native type without a size");
        std::vector<unsigned char> whole(n * bytes), band(3 * f->width * bytes);
        char why[256] = "";
        if (!frame_read(f, type, whole.data(), why, sizeof why)) {
            if (!why[0])
                Broken("a frame read failed without a reason");
            return;
        }
        for (size_t rows = 1; rows <= 3; rows++)
            for (size_t r = 0; r < f->height; r += rows) {
                size_t count = std::min(rows, f->height - r);
                if (!frame_read_rows(f, r, count, type, band.data(), why, sizeof why))
                    return;  // a backend's later failure: its reason is there
                // Not-a-number compares unequal as floats, equal as bytes.
                if (memcmp(band.data(), whole.data() + r * f->width * bytes, count * f->width * bytes) != 0)
                    Broken("a band differs from the same rows of the whole frame");
            }
        if (frame_read_rows(f, f->height, 1, type, band.data(), why, sizeof why) ||
            frame_read_rows(f, 1, f->height, type, whole.data(), why, sizeof why))
            Broken("rows outside the frame were read");
    }
}

// A compressed frame's backend that hands back what the input says: its
// header as cards, a shape from its last bytes (mostly not the cards'), and
// samples that repeat the input. The reader's handling of what a backend
// returns is fuzzed, not a decompressor.
class InputFrame : public CompressedFrame {
public:
    explicit InputFrame(std::string bytes) : bytes_(std::move(bytes)) {}
    bool read_rows(size_t first, size_t count, void *out, std::string *why) override
    {
        (void)first;
        if (bytes_.empty() || count > 64) {
            *why = "no samples";
            return false;
        }
        unsigned char *o = static_cast<unsigned char *>(out);
        for (size_t i = 0; i < count * row_bytes; i++)
            o[i] = static_cast<unsigned char>(bytes_[(first * row_bytes + i) % bytes_.size()]);
        return true;
    }
    size_t row_bytes = 0;

private:
    std::string bytes_;
};

inline std::string g_input;
inline std::unique_ptr<CompressedFrame> OpenInput(const char *, CompressedHeader *h, std::string *why)
{
    const std::string &in = g_input;
    if (in.size() < 3) {
        *why = "too short";
        return nullptr;
    }
    size_t end = 0;
    while (end + 80 <= in.size() && in.compare(end, 3, "END") != 0 && end < 2880 * 4)
        end += 80;
    h->cards = in.substr(0, end);
    const int types[] = {8, 16, 32, -32, -64};
    const unsigned char *tail = reinterpret_cast<const unsigned char *>(in.data() + in.size() - 3);
    h->bitpix = types[tail[0] % 5];
    h->width = tail[1] % 17;
    h->height = tail[2] % 17;
    h->hdu = 1;
    h->storage = 1;
    auto frame = std::make_unique<InputFrame>(in);
    frame->row_bytes = h->width * static_cast<size_t>(std::abs(h->bitpix) / 8);
    return frame;
}

// A file through the frame reader: as a plain file, then as what a
// compressed file's backend might return for it.
inline void ReadFrame(const char *path)
{
    for (int order : {FRAME_ROWS_TOP_FIRST, FRAME_ROWS_FILE_ORDER}) {
        FrameOptions o;
        frame_default_options(&o);
        o.row_order = order;
        o.unit = order == FRAME_ROWS_TOP_FIRST ? FRAME_UNIT_SCALED : FRAME_UNIT_AS_STORED;
        char why[256] = "";
        FrameInfo *f = frame_open(path, &o, why, sizeof why);
        if (!f) {
            if (!why[0])
                Broken("a frame refused without a reason");
            continue;
        }
        CheckFrameReads(f);
        frame_close(f);
    }
    FILE *in = fopen(path, "rb");
    if (!in)
        return;
    g_input.clear();
    char buf[4096];
    for (size_t got; (got = fread(buf, 1, sizeof buf, in)) > 0;)
        g_input.append(buf, got);
    fclose(in);
    static const FrameBackend input = {"the fuzz input", OpenInput};
    FrameOptions o;
    frame_default_options(&o);
    o.compressed = &input;
    o.max_bytes = 1 << 16;
    o.unit = FRAME_UNIT_SCALED;
    char why[256] = "";
    // The reader hands a file to its backend by its content; here the
    // backend is asked directly.
    FrameInfo *f = nullptr;
    if (!g_input.empty())
        f = frame_open_compressed(path, &o, FRAME_TILE_COMPRESSED, why, sizeof why);
    if (f) {
        CheckFrameReads(f);
        frame_close(f);
    } else if (!g_input.empty() && !why[0]) {
        Broken("a compressed frame refused without a reason");
    }
    std::string().swap(g_input);
}

// What the two passes over an archive compare. No heap: a pass that ends
// the process leaves nothing of the harness's own behind.
struct Entry {
    char name[40];
    int width, height, depth, type;
};
constexpr int kMaxEntries = 1024;  // compared; further entries are only read
struct Pass {
    Entry entries[kMaxEntries];
    int count;
    int last_status;
};

// Reads the archive entry after entry with one load mode.
inline void ReadEntries(FILE *f, int mode, Pass *pass)
{
    pass->count = 0;
    for (;;) {
        int status = 99;
        Image *img = ArchiveLoadNextImage(f, &status, mode);
        if (status != 1) {
            if (img)
                Broken("archive status other than 1 with an image");
            if (status != 0 && status != -1)
                Broken("archive status outside -1, 0, 1");
            pass->last_status = status;
            return;
        }
        if (!img)
            Broken("archive status 1 without an image");
        if (mode != 1 && img->data)
            Broken("pixels read although the load mode skips them");
        if (mode == 1) {
            // An entry is saved in the format its name gives, whatever the
            // frame: the writers see what the reader made of it.
            CheckRecord(img);
            free(img->dest_fname);
            img->dest_fname = CopyString("/dev/null");
            WriteImage(img);
        }
        if (pass->count < kMaxEntries) {
            Entry &e = pass->entries[pass->count];
            snprintf(e.name, sizeof e.name, "%s", img->src_fname);
            e.width = img->width;
            e.height = img->height;
            e.depth = img->depth;
            e.type = img->type;
        }
        pass->count++;
        DestroyImage(img);
    }
}

// The whole archive skipping the pixels (load mode 2), then again loading
// them (load mode 1). When the second pass gets to the end it must have
// found the same entries as the first.
inline void ReadArchive(const char *path)
{
    static Pass skipped, loaded;
    FILE *f = fopen(path, "rb");
    if (!f)
        return;
    ReadEntries(f, 2, &skipped);
    if (fseek(f, 0, SEEK_SET) != 0)
        Broken("cannot rewind the archive");
    clearerr(f);
    ReadEntries(f, 1, &loaded);
    fclose(f);

    if (loaded.last_status != skipped.last_status || loaded.count != skipped.count)
        Broken("load modes 1 and 2 disagree on the archive's entries");
    for (int i = 0; i < loaded.count && i < kMaxEntries; i++) {
        const Entry &a = loaded.entries[i], &b = skipped.entries[i];
        if (strcmp(a.name, b.name) != 0 || a.width != b.width || a.height != b.height ||
            a.depth != b.depth || a.type != b.type)
            Broken("load modes 1 and 2 disagree on an entry");
    }
}

}  // namespace lkfuzz

#endif
