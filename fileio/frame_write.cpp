// The frame writer: a 2-D FITS image of any sample type with a frame's
// carried cards, written through a file beside the destination that is
// renamed over it only when complete.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fileio/fileio.h"
#include "fileio/frame.h"
#include "fileio/frame_internal.h"
#include "util/safe_output.h"

namespace {

constexpr size_t kCard = 80;
constexpr size_t kBlock = 2880;
// The target size of one conversion piece in frame_write_to; a single row longer than this still
// goes as one piece.
constexpr size_t kPieceBytes = 1 << 20;

void set_reason(char *why, size_t why_size, const std::string &text)
{
    if (why && why_size > 0)
        snprintf(why, why_size, "%s", text.c_str());
}

// How a sample type is stored: its BITPIX, and the BZERO text when the stored integers are offset
// from the real values. FITS integers are unsigned at 8 bits and signed at 16 and 32, so I8, U16
// and U32 need the offset.
struct Layout {
    int bitpix;
    const char *bzero;  // null: none
};

// Also serves as the test for a known sample type: false leaves *l unset.
bool layout_of(int type, Layout *l)
{
    switch (type) {
    case FRAME_U8: *l = {8, nullptr}; return true;
    case FRAME_I8: *l = {8, "-128"}; return true;
    case FRAME_I16: *l = {16, nullptr}; return true;
    case FRAME_U16: *l = {16, "32768"}; return true;
    case FRAME_I32: *l = {32, nullptr}; return true;
    case FRAME_U32: *l = {32, "2147483648"}; return true;
    case FRAME_F32: *l = {-32, nullptr}; return true;
    case FRAME_F64: *l = {-64, nullptr}; return true;
    default: return false;
    }
}

// Appends one fixed-format card: keyword in columns 1 to 8, "= ", then the value right-aligned to
// end in column 30. snprintf cuts anything past 80 characters and the resize pads with blanks, so
// the header grows by exactly one card. The value goes in as given; a string would need its own
// quotes.
void add_card(std::string *h, const char *keyword, const std::string &value, const char *comment)
{
    char card[kCard + 1];
    snprintf(card, sizeof card, "%-8.8s= %20s%s%s", keyword, value.c_str(), comment ? " / " : "",
             comment ? comment : "");
    std::string c(card);
    c.resize(kCard, ' ');
    *h += c;
}

// Cards a new header of these samples cannot carry beyond those
// select_carried_cards leaves out: those of an extension or a compressed
// table, further axes, and BLANK, which the written samples do not use.
bool structural(std::string_view k)
{
    // ZNAXIS is listed by itself because the prefix rule below needs at least one digit after the
    // prefix: it catches ZNAXIS1, not ZNAXIS.
    static const std::string_view names[] = {"XTENSION", "PCOUNT", "GCOUNT", "BLANK", "INHERIT",
                                             "ZIMAGE",   "ZBITPIX", "ZNAXIS", "ZCMPTYPE", "ZTENSION",
                                             "ZSIMPLE",  "ZEXTEND", "ZPCOUNT", "ZGCOUNT", "ZQUANTIZ",
                                             "ZDITHER0", "ZBLANK",  "ZSCALE",  "ZZERO",   "ZHECKSUM",
                                             "ZDATASUM", "TFIELDS"};
    for (std::string_view n : names)
        if (k == n)
            return true;
    // NAXISn, ZNAXISn, ZTILEn, ZNAMEn, ZVALn, TTYPEn, TFORMn ...
    for (std::string_view prefix : {"NAXIS", "ZNAXIS", "ZTILE", "ZNAME", "ZVAL", "TTYPE", "TFORM"})
        if (k.size() > prefix.size() && k.substr(0, prefix.size()) == prefix &&
            k.find_first_not_of("0123456789", prefix.size()) == std::string_view::npos)
            return true;
    return false;
}

// Host-order samples of `bytes` bytes each into big-endian, in place.
void to_big_endian(unsigned char *p, size_t n, size_t bytes) { frame_to_host_order(p, n, bytes); }

}  // namespace

// Puts the mandatory cards first, in the order FITS requires (SIMPLE, BITPIX, NAXIS, NAXIS1,
// NAXIS2), then the scaling, the carried cards and END. The size and type checks here are also
// what frame_write_to relies on before it computes row sizes.
bool frame_write_header(size_t width, size_t height, int type, const char *cards, int ncards,
                        std::string *header, std::string *why)
{
    Layout l;
    if (!layout_of(type, &l) || width == 0 || height == 0 || ncards < 0 || (ncards > 0 && !cards)) {
        *why = "no image to write";
        return false;
    }
    const size_t bps = frame_sample_bytes(type);
    // Dividing instead of multiplying keeps the test itself from wrapping. Once it passes, width *
    // height * bps fits a size_t, and so does every row offset inside the image.
    if (width > SIZE_MAX / height / bps) {
        *why = "the image is too large";
        return false;
    }
    header->clear();
    add_card(header, "SIMPLE", "T", nullptr);
    add_card(header, "BITPIX", std::to_string(l.bitpix), nullptr);
    add_card(header, "NAXIS", "2", nullptr);
    add_card(header, "NAXIS1", std::to_string(width), nullptr);
    add_card(header, "NAXIS2", std::to_string(height), nullptr);
    // A reader computes stored * BSCALE + BZERO, so a U16 sample of 40000, stored as 7232, comes
    // back as 7232 + 32768.
    if (l.bzero) {
        add_card(header, "BSCALE", "1", nullptr);
        add_card(header, "BZERO", l.bzero, nullptr);
    }
    char *carried = nullptr;
    int ncarried = 0;
    if (ncards > 0 && !select_carried_cards(cards, ncards, &carried, &ncarried)) {
        *why = "the cards cannot be carried";
        return false;
    }
    for (int i = 0; i < ncarried; i++) {
        // The carried cards lie end to end, 80 bytes each, so they are appended by length.
        const char *card = carried + kCard * static_cast<size_t>(i);
        if (!structural(frame_card_keyword(card)))
            header->append(card, kCard);
    }
    free(carried);
    *header += "END";
    // Rounds up to whole blocks, with blanks after END. 35 cards and END make 2803 bytes and fill
    // one block; a 36th card makes 2883 and the header grows to 5760.
    header->resize((header->size() + kBlock - 1) / kBlock * kBlock, ' ');
    return true;
}

// Works in three steps whose order matters: copy the rows, offset the unsigned types while the
// samples are still in host order, then swap the bytes.
void frame_encode_rows(int type, const void *samples, size_t width, size_t rows, bool reverse, void *out)
{
    const size_t bps = frame_sample_bytes(type);
    const size_t row = width * bps;
    const unsigned char *src = static_cast<const unsigned char *>(samples);
    unsigned char *p = static_cast<unsigned char *>(out);
    // The copy is skipped when working in place. Reversing in place would overwrite rows before
    // they are read, hence the rule that `out` is separate when `reverse` is set.
    if (reverse || p != src)
        for (size_t j = 0; j < rows; j++)
            memcpy(p + j * row, src + (reverse ? rows - 1 - j : j) * row, row);
    const size_t count = rows * width;
    // Unsigned types are stored less their BZERO, as signed samples of
    // their width: flipping the top bit is subtracting 2^(bits-1) with
    // wrap-around.
    if (type == FRAME_U16 || type == FRAME_I8 || type == FRAME_U32) {
        // For example, U16 40000 is 0x9C40; flipping the top bit gives 0x1C40, which is 7232, and
        // the file gets the bytes 1C 40. After the byte swap on a little-endian host the same mask
        // would hit the wrong byte.
        if (bps == 1)
            for (size_t i = 0; i < count; i++)
                p[i] ^= 0x80;
        else if (bps == 2)
            for (size_t i = 0; i < count; i++)
                reinterpret_cast<uint16_t *>(p)[i] ^= 0x8000;
        else
            for (size_t i = 0; i < count; i++)
                reinterpret_cast<uint32_t *>(p)[i] ^= 0x80000000u;
    }
    to_big_endian(p, count, bps);
}

// Sends the header, then the rows in pieces, then the padding. Each piece is encoded in a scratch
// buffer, so the caller's samples are never changed and the extra memory stays near kPieceBytes
// unless a row is longer.
bool frame_write_to(FILE *f, size_t width, size_t height, int type, const void *samples, const char *cards,
                    int ncards, int row_order, std::string *why)
{
    std::string header;
    if (!samples) {
        *why = "no image to write";
        return false;
    }
    if (!frame_write_header(width, height, type, cards, ncards, &header, why))
        return false;
    // Written as one item of the full size, so a short write counts as a failure; the same holds
    // for the pieces and the padding.
    bool ok = fwrite(header.data(), header.size(), 1, f) == 1;
    // The file holds the bottom row first.
    const size_t row = width * frame_sample_bytes(type);
    // With U16 samples and a width of 4096 a row is 8192 bytes and a piece holds 128 rows. The row
    // size cannot be 0 here, because the header step refused a zero width.
    const size_t rows = std::max<size_t>(1, kPieceBytes / row);
    std::vector<unsigned char> piece(std::min(rows, height) * row);
    const unsigned char *src = static_cast<const unsigned char *>(samples);
    const bool top_first = row_order == FRAME_ROWS_TOP_FIRST;
    // For height 300 and 128 rows a piece, r is 0, 128, 256 and n is 128, 128, 44. With the top
    // row first, the pieces start at buffer rows 172, 44 and 0, so the buffer is walked from its
    // end.
    for (size_t r = 0; r < height && ok; r += rows) {
        const size_t n = std::min(rows, height - r);
        // Top row first: the file's rows r ... r + n - 1 are the buffer's
        // height - r - n ... height - r - 1, turned over.
        const unsigned char *from = src + (top_first ? height - r - n : r) * row;
        frame_encode_rows(type, from, width, n, top_first, piece.data());
        ok = fwrite(piece.data(), n * row, 1, f) == 1;
    }
    const size_t data = height * row;
    // The data is filled with zero bytes to a whole block: 100 x 100 U16 samples take 20000 bytes
    // and get 160 more, while an exact multiple of 2880 gets none.
    if (ok && data % kBlock != 0) {
        std::vector<unsigned char> pad(kBlock - data % kBlock, 0);
        ok = fwrite(pad.data(), pad.size(), 1, f) == 1;
    }
    // True means the stream took the bytes; buffered ones can still fail later, which the caller
    // must check.
    if (!ok)
        *why = "a write failed";
    return ok;
}

extern "C" {

void frame_default_write_options(FrameWriteOptions *o)
{
    memset(o, 0, sizeof *o);
    o->size = sizeof *o;
    o->row_order = FRAME_ROWS_TOP_FIRST;
}

int frame_write(const char *path, size_t width, size_t height, int type, const void *samples,
                const char *cards, int ncards, const FrameWriteOptions *options, char *why,
                size_t why_size)
{
    set_reason(why, why_size, "");
    FrameWriteOptions o;
    frame_default_write_options(&o);
    if (options) {
        // Copies only as many bytes as the caller's struct says it has. Fields beyond a shorter
        // struct keep their defaults, and the excess of a longer one is ignored, so options->size
        // must be set before the call.
        memcpy(&o, options, std::min(options->size, sizeof o));
        o.size = sizeof o;
    }
    Layout l;
    if (!path || !layout_of(type, &l)) {
        set_reason(why, why_size, path ? "unknown sample type " + std::to_string(type) : "no file name");
        return 0;
    }
    // Bad arguments are refused before the output is opened.
    if (width == 0 || height == 0 || !samples || ncards < 0 || (ncards > 0 && !cards)) {
        set_reason(why, why_size, "no image to write");
        return 0;
    }
    SafeOutput out;
    if (!out.open(path, o.replace_link ? SafeOutput::kReplaceLink : SafeOutput::kResolveLink, o.temp_tag)) {
        set_reason(why, why_size, out.reason());
        return 0;
    }
    std::string reason;
    const bool ok = frame_write_to(out.stream(), width, height, type, samples, cards, ncards, o.row_order, &reason);
    // Here the image was refused, not the stream, so the reason comes from frame_write_to. When
    // the stream failed, control goes on to commit() for a more exact reason than "a write
    // failed".
    if (!ok && !out.write_failed()) {
        out.discard();
        set_reason(why, why_size, reason);
        return 0;
    }
    // A failed write shows here, with the system's reason; the file at the
    // destination stays as it was.
    if (!out.commit()) {
        set_reason(why, why_size, out.reason());
        return 0;
    }
    return 1;
}

}  // extern "C"
