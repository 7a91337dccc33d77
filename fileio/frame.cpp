// The frame reader: FITS files as people bring them, opened by content into
// a descriptor and read whole or in bands of rows into the type asked for.
// Plain files are read here, at an offset, so that several threads may
// read one frame; compressed ones through a backend (fileio/frame_cfitsio).
#include "fileio/frame.h"

#include "fileio/cfa.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "fileio/frame_backend.h"
#include "fileio/frame_internal.h"
#include "util/platform.h"

namespace {

// FITS fixes both sizes: a header is a run of 80-byte cards, and headers and data units are padded
// to whole blocks of 2880 bytes. One block thus holds 36 cards.
constexpr size_t kCard = 80;
constexpr size_t kBlock = 2880;
// Bounds on what a file can make the reader do: header cards read, HDUs
// walked past before the image, bytes of samples held.
constexpr size_t kMaxHeaderBlocks = 2778;  // 100 000 cards
constexpr int kMaxHdus = 1000;
// 16 GiB, taken when the options leave max_bytes at 0. It is held against the bytes as stored, not
// against the size of the type they are read into.
constexpr uint64_t kDefaultMaxBytes = 16ULL << 30;
// Rows are converted through a buffer of about this size.
constexpr size_t kChunkBytes = 256 * 1024;

// Does nothing when the caller gave no buffer or one of size 0. A text longer than the buffer is
// cut, and still ends in a null, as snprintf leaves it.
void set_reason(char *why, size_t why_size, const std::string &text)
{
    if (why && why_size > 0)
        snprintf(why, why_size, "%s", text.c_str());
}

// FITS marks floating-point samples by a negative BITPIX (-32, -64); its absolute value is the
// bits a sample takes, which stored_bytes turns into bytes.
bool is_float(int bitpix) { return bitpix < 0; }
size_t stored_bytes(int bitpix) { return static_cast<size_t>(std::abs(bitpix) / 8); }

}  // namespace

// ---------------------------------------------------------------- cards

std::string_view frame_card_keyword(const char *card)
{
    // Takes 8 bytes without looking for a null, so the card may lie inside a larger header buffer.
    // The view returned points into the card and is good only as long as the card is; a blank
    // keyword gives an empty view.
    std::string_view k(card, 8);
    size_t end = k.find_last_not_of(' ');
    return end == std::string_view::npos ? std::string_view() : k.substr(0, end + 1);
}

// Needs all 80 bytes of the card to be readable. False means the card has no value sign ("= " in
// its 9th and 10th bytes) and leaves *value alone; true may still come with an empty value, so
// callers that need a number must refuse empty text themselves, as parse_integer and parse_real
// do.
bool frame_card_value(const char *card, std::string *value)
{
    if (card[8] != '=' || card[9] != ' ')
        return false;
    std::string_view v(card + 10, kCard - 10);
    size_t start = v.find_first_not_of(' ');
    if (start == std::string_view::npos) {
        value->clear();
        return true;
    }
    v = v.substr(start);
    // Strings are taken before the search for '/', since a slash inside the quotes is part of the
    // text and not the start of the card's comment.
    if (v[0] == '\'') {
        // A string: up to the closing quote ('' stands for one quote),
        // trailing blanks not significant.
        std::string s;
        size_t i = 1;
        for (; i < v.size(); i++) {
            if (v[i] == '\'') {
                // A doubled quote adds one quote and skips both characters, while a single one
                // ends the string: 'it''s  ' / note gives it's, with the blanks then trimmed. A
                // string with no closing quote runs to the end of the card.
                if (i + 1 < v.size() && v[i + 1] == '\'') {
                    s += '\'';
                    i++;
                    continue;
                }
                break;
            }
            s += v[i];
        }
        while (!s.empty() && s.back() == ' ')
            s.pop_back();
        *value = s;
        return true;
    }
    // For numbers and logicals the rest from the slash on is the card's comment. A card with
    // nothing but a comment after the sign ends up with an empty value.
    size_t slash = v.find('/');
    if (slash != std::string_view::npos)
        v = v.substr(0, slash);
    size_t last = v.find_last_not_of(' ');
    *value = last == std::string_view::npos ? std::string() : std::string(v.substr(0, last + 1));
    return true;
}

namespace {

// The whole text must be the number: "16.0" or "16 x" is refused, and so is a value outside the
// range of long long, which strtoll reports through errno alone. That is why errno is cleared
// first. *out is set only on success.
bool parse_integer(const std::string &text, int64_t *out)
{
    if (text.empty())
        return false;
    char *end = nullptr;
    errno = 0;
    long long v = strtoll(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0')
        return false;
    *out = v;
    return true;
}

// Takes its text by value because it rewrites it: 1.5D3 becomes 1.5E3, which strtod reads as 1500.
// Infinities, not-a-number and exponents too large for a double fail the isfinite test, so BSCALE
// and BZERO are finite wherever they came from a card.
bool parse_real(std::string text, double *out)
{
    if (text.empty())
        return false;
    // FITS writes double-precision exponents with D.
    for (char &c : text)
        if (c == 'D' || c == 'd')
            c = 'E';
    char *end = nullptr;
    double v = strtod(text.c_str(), &end);
    if (*end != '\0' || !std::isfinite(v))
        return false;
    *out = v;
    return true;
}

// What one header says about its data unit.
struct Hdu {
    bool primary = false;
    std::string xtension;  // for an extension
    bool zimage = false;   // a tile-compressed image in a binary table
    int bitpix = 0;
    int naxis = 0;
    std::vector<int64_t> axes;
    int64_t pcount = 0, gcount = 1;
    // The defaults are what FITS means when the cards are absent: one group, no extra bytes, and
    // values equal to the stored samples.
    double bscale = 1, bzero = 0;
    bool has_blank = false;
    int64_t blank = 0;
};

// The header's structure; false with the reason for a card it cannot take.
bool interpret(const std::string &cards, Hdu *h, std::string *why)
{
    // The cards come as one string of whole 80-byte cards without END, as read_header builds it. A
    // card without a value is passed over, and where a keyword is repeated the later card wins.
    const size_t n = cards.size() / kCard;
    bool have_bitpix = false, have_naxis = false;
    std::vector<bool> have_axis;
    for (size_t i = 0; i < n; i++) {
        const char *card = cards.data() + i * kCard;
        std::string_view k = frame_card_keyword(card);
        std::string value;
        if (!frame_card_value(card, &value))
            continue;
        int64_t iv = 0;
        // Parses the current card's value into iv and writes the reason on failure. Only the first
        // 30 characters are quoted, which keeps the message short for a long string value.
        auto integer = [&](const char *name) {
            if (parse_integer(value, &iv))
                return true;
            *why = std::string(name) + " is not an integer: '" + value.substr(0, 30) + "'";
            return false;
        };
        // SIMPLE and XTENSION count only as the first card, where FITS puts them. Whether SIMPLE
        // is T is left to find_image, which reads that card again.
        if (i == 0 && k == "SIMPLE") {
            h->primary = true;
        } else if (i == 0 && k == "XTENSION") {
            h->xtension = value;
        } else if (k == "BITPIX") {
            if (!integer("BITPIX"))
                return false;
            // 64 is let through here though take_image refuses it as an image: find_image must
            // still be able to measure a 64-bit extension and walk past it to a later one.
            if (iv != 8 && iv != 16 && iv != 32 && iv != -32 && iv != -64 && iv != 64) {
                *why = "BITPIX " + value + " is not a FITS sample type";
                return false;
            }
            h->bitpix = static_cast<int>(iv);
            have_bitpix = true;
        } else if (k == "NAXIS") {
            if (!integer("NAXIS"))
                return false;
            if (iv < 0 || iv > 999) {
                *why = "NAXIS " + value + " is out of range";
                return false;
            }
            h->naxis = static_cast<int>(iv);
            // Sizes both lists for the NAXISn cards to come. The bound of 999 above keeps a bad
            // NAXIS from asking for a huge list, and a repeated NAXIS card forgets the axes seen
            // so far.
            h->axes.assign(static_cast<size_t>(iv), 0);
            have_axis.assign(static_cast<size_t>(iv), false);
            // Axis cards are taken only after NAXIS, since before it there is no list to put them
            // in. One that comes too early is ignored, and the header then fails below for the
            // axis it lacks.
            have_naxis = true;
        } else if (k.size() > 5 && k.substr(0, 5) == "NAXIS" && have_naxis) {
            int64_t axis = 0;
            // Skips keywords that merely begin with NAXIS, and axes beyond the number declared.
            // With NAXIS = 2, NAXIS3 is ignored, so the index axis - 1 stays inside h->axes.
            if (!parse_integer(std::string(k.substr(5)), &axis) || axis < 1 || axis > h->naxis)
                continue;
            if (!integer("NAXISn"))
                return false;
            // Zero is allowed, since an extension may be empty; take_image refuses it for the
            // image itself. Negative lengths must stop here because data_bytes casts the axes to
            // unsigned.
            if (iv < 0) {
                *why = std::string(k) + " = " + value + " is negative";
                return false;
            }
            h->axes[static_cast<size_t>(axis - 1)] = iv;
            have_axis[static_cast<size_t>(axis - 1)] = true;
        } else if (k == "PCOUNT") {
            if (!integer("PCOUNT"))
                return false;
            h->pcount = iv;
        } else if (k == "GCOUNT") {
            if (!integer("GCOUNT"))
                return false;
            h->gcount = iv;
        } else if (k == "BSCALE") {
            if (!parse_real(value, &h->bscale)) {
                *why = "BSCALE is not a finite number: '" + value.substr(0, 30) + "'";
                return false;
            }
        } else if (k == "BZERO") {
            if (!parse_real(value, &h->bzero)) {
                *why = "BZERO is not a finite number: '" + value.substr(0, 30) + "'";
                return false;
            }
        } else if (k == "BLANK") {
            // A BLANK that is not an integer is ignored and does not fail the header, unlike the
            // structural cards above.
            if (parse_integer(value, &iv)) {
                h->has_blank = true;
                h->blank = iv;
            }
        } else if (k == "ZIMAGE") {
            h->zimage = value == "T";
        }
    }
    if (!have_bitpix || !have_naxis) {
        *why = have_bitpix ? "the header has no NAXIS" : "the header has no BITPIX";
        return false;
    }
    // An axis nobody gave still holds the 0 from assign, which would pass for an empty image.
    // have_axis tells the two apart.
    for (size_t a = 0; a < have_axis.size(); a++)
        if (!have_axis[a]) {
            *why = "the header has no NAXIS" + std::to_string(a + 1);
            return false;
        }
    if (h->pcount < 0 || h->gcount < 0) {
        *why = "PCOUNT or GCOUNT is negative";
        return false;
    }
    return true;
}

// Bytes of the data unit (unpadded), or false when they overflow.
bool data_bytes(const Hdu &h, uint64_t *bytes)
{
    // With no axes the product below would stay 1 and claim one sample, so this case is settled
    // first: NAXIS = 0 means no data.
    if (h.naxis == 0) {
        *bytes = 0;
        return true;
    }
    // Capping the result at 2^62 leaves room for padded to add up to 2879 bytes and for the sum
    // still to fit a signed file offset.
    const uint64_t limit = 1ULL << 62;
    uint64_t n = 1;
    for (int64_t a : h.axes)
        if (__builtin_mul_overflow(n, static_cast<uint64_t>(a), &n) || n > limit)
            return false;
    // The FITS size formula: (PCOUNT + product of the axes) * GCOUNT * bytes a sample. A 100 x 50
    // frame of 16 bits with PCOUNT 0 and GCOUNT 1 gives 5000 * 2 = 10000 bytes. interpret has
    // refused negative counts, so the casts keep their values.
    if (__builtin_add_overflow(n, static_cast<uint64_t>(h.pcount), &n) ||
        __builtin_mul_overflow(n, static_cast<uint64_t>(h.gcount), &n) ||
        __builtin_mul_overflow(n, static_cast<uint64_t>(stored_bytes(h.bitpix)), &n) || n > limit)
        return false;
    *bytes = n;
    return true;
}

// Rounds up to whole blocks: 10000 bytes become 4 * 2880 = 11520, while 2880 stays 2880 and 0
// stays 0.
uint64_t padded(uint64_t bytes) { return (bytes + kBlock - 1) / kBlock * kBlock; }

bool end_card(const char *card) { return frame_card_keyword(card) == "END"; }

// The header at `offset`: its cards before END, and where its data starts.
// False with the reason (`first` says which card must open it).
bool read_header(FILE *f, long long offset, const char *first, std::string *cards, long long *data,
                 std::string *why)
{
    cards->clear();
    char block[kBlock];
    for (size_t b = 0; b < kMaxHeaderBlocks; b++) {
        // Reads at an explicit offset for each block, so no file position has to be kept between
        // headers or between attempts.
        long long got = platform::read_at(f, offset + static_cast<long long>(b * kBlock), block, kBlock);
        if (got < 0) {
            *why = std::string("cannot read the header: ") + platform::last_error_text();
            return false;
        }
        // Another kind of file is told from its first card, before any
        // search for END.
        if (b == 0 && (got < static_cast<long long>(kCard) || frame_card_keyword(block) != first)) {
            *why = std::string(first) == "SIMPLE" ? "not a FITS file (its first card is not SIMPLE)"
                                                  : "its first card is not XTENSION";
            return false;
        }
        // A header fills whole blocks, so a short block means the file was cut, even if an END
        // card might stand in the part that was read.
        if (got < static_cast<long long>(kBlock)) {
            *why = "the file ends in a header, before its END card";
            return false;
        }
        for (size_t i = 0; i < kBlock / kCard; i++) {
            if (end_card(block + i * kCard)) {
                *data = offset + static_cast<long long>((b + 1) * kBlock);
                return true;
            }
            // Blank and comment cards are kept too: the string becomes the descriptor's card text
            // and not merely the input of interpret. END itself is left out.
            cards->append(block + i * kCard, kCard);
        }
    }
    *why = "a header of more than 100000 cards";
    return false;
}

// What one frame's samples may take: the options' bound, and never more
// than a size_t counts in the widest type they may be read into.
uint64_t byte_limit(const FrameOptions &o)
{
    // A max_bytes of 0 asks for the default. The divisor 8 is the size of a FRAME_F64 sample, the
    // widest that frame_sample_bytes knows.
    return std::min<uint64_t>(o.max_bytes ? o.max_bytes : kDefaultMaxBytes, SIZE_MAX / 8);
}

// The two bytes that open a gzip file. A plain FITS file begins with the letters of SIMPLE, so the
// two cannot be confused.
bool gzip_magic(const unsigned char *b) { return b[0] == 0x1f && b[1] == 0x8b; }

}  // namespace

// ---------------------------------------------------------------- source

struct FrameSource {
    FILE *file = nullptr;                       // a plain file
    long long data_offset = 0;
    std::unique_ptr<CompressedFrame> compressed;  // or a compressed one
    std::mutex lock;                            // the compressed reader's turns, the decision below
    int unit = FRAME_UNIT_AS_STORED;
    // The source owns the file once frame_open has stored it here. Before that, each failing
    // branch of frame_open must close it itself.
    ~FrameSource()
    {
        if (file)
            fclose(file);
    }
};

namespace {

// The image's shape from its header; false with the reason.
bool take_image(const Hdu &h, FrameInfo *fi, std::string *why)
{
    // Checks run from the sample type to the number of axes to their lengths, and fi is touched
    // only after all have passed. axes[0] and axes[1] can be read below because NAXIS is known by
    // then to be at least 2.
    if (h.bitpix == 64) {
        *why = "BITPIX 64 (64-bit integers) is not supported";
        return false;
    }
    if (h.naxis < 2) {
        *why = "NAXIS = " + std::to_string(h.naxis) + ": not a two-dimensional image";
        return false;
    }
    // Further axes of one plane are still one image; more is a cube.
    for (int a = 2; a < h.naxis; a++) {
        // A plane count of 1 is harmless: 4000 x 3000 x 1 is read as one image, while 4000 x 3000
        // x 3 is refused as a cube. The third axis gets a message of its own.
        if (h.axes[static_cast<size_t>(a)] != 1) {
            if (a == 2)
                *why = "a cube of " + std::to_string(h.axes[2]) + " planes (NAXIS3 = " +
                       std::to_string(h.axes[2]) + "), not one image";
            else
                *why = "NAXIS" + std::to_string(a + 1) + " = " + std::to_string(h.axes[static_cast<size_t>(a)]) +
                       ": more than one image";
            return false;
        }
    }
    if (h.axes[0] == 0 || h.axes[1] == 0) {
        *why = "an image of " + std::to_string(h.axes[0]) + " x " + std::to_string(h.axes[1]) + " pixels";
        return false;
    }
    fi->bitpix = h.bitpix;
    fi->bscale = h.bscale;
    fi->bzero = h.bzero;
    // BLANK has a meaning for integer samples only. Dropping it here for float frames also means
    // that the conversions never cast a float sample to int64_t to compare it, because they test
    // has_blank first.
    fi->has_blank = h.has_blank && h.bitpix > 0;
    fi->blank = h.blank;
    // FITS stores the first axis fastest, so NAXIS1 is the length of a row and NAXIS2 the number
    // of rows.
    fi->width = static_cast<size_t>(h.axes[0]);
    fi->height = static_cast<size_t>(h.axes[1]);
    return true;
}

int native_type_of(const FrameInfo *f)
{
    // Picks the type that FRAME_NATIVE yields; convert_native switches on this result, so a type
    // added here needs a case there. Float samples keep their width, scaled or not.
    const bool unscaled = f->bscale == 1 && f->bzero == 0;
    if (f->bitpix == -32)
        return FRAME_F32;
    if (f->bitpix == -64)
        return FRAME_F64;
    // A BLANK card rules out the plain integer types, since blank samples must become not-a-number
    // and that needs a float type.
    if (unscaled && !f->has_blank)
        return f->bitpix == 8 ? FRAME_U8 : f->bitpix == 16 ? FRAME_I16 : FRAME_I32;
    // FITS has no signed 8-bit and no unsigned 16- or 32-bit samples, so they are written with an
    // offset of half the range. With BSCALE 1 and BITPIX 16, BZERO 32768 means unsigned 16-bit
    // values.
    if (f->bscale == 1) {
        if (f->bitpix == 8 && f->bzero == -128)
            return FRAME_I8;
        if (f->bitpix == 16 && f->bzero == 32768)
            return FRAME_U16;
        if (f->bitpix == 32 && f->bzero == 2147483648.0)
            return FRAME_U32;
    }
    // Scaled integers go to a float type: 8 and 16 bits fit the 24-bit significand of a float
    // exactly, 32 bits need a double.
    return f->bitpix > 16 ? FRAME_F64 : FRAME_F32;
}

FrameInfo *new_info()
{
    // calloc leaves source and cards null, so frame_close can take the record at any stage of
    // being filled. It must stay calloc or malloc because frame_close ends with free.
    FrameInfo *fi = static_cast<FrameInfo *>(calloc(1, sizeof(FrameInfo)));
    if (!fi)
        return nullptr;
    fi->size = sizeof(FrameInfo);
    fi->bscale = 1;
    return fi;
}

void set_cards(FrameInfo *fi, const std::string &cards)
{
    // A failed allocation is not reported here: cards stays null, and finish_open turns that into
    // "out of memory" for every way of opening. The added null lets the text be used as a C
    // string.
    fi->cards = static_cast<char *>(malloc(cards.size() + 1));
    if (!fi->cards)
        return;
    memcpy(fi->cards, cards.data(), cards.size());
    fi->cards[cards.size()] = '\0';
    fi->ncards = static_cast<int>(cards.size() / kCard);
}

// Where the image is in a plain file: the primary HDU, or when it holds no
// data the first IMAGE extension. Sets *compressed when the image is a
// tile-compressed one, which a backend must read.
bool find_image(FILE *f, long long file_size, std::string *cards, Hdu *hdu, int *number,
                long long *data, bool *compressed, std::string *why)
{
    *compressed = false;
    // *cards and *data are overwritten by each header read, so on success they belong to the HDU
    // that was chosen.
    if (!read_header(f, 0, "SIMPLE", cards, data, why))
        return false;
    std::string simple;
    frame_card_value(cards->data(), &simple);
    if (simple != "T") {
        *why = "not a standard FITS file (SIMPLE = " + simple + ")";
        return false;
    }
    if (!interpret(*cards, hdu, why))
        return false;
    *number = 0;
    // A primary HDU with any axes is taken as the image, even if take_image later refuses it;
    // extensions are searched only when NAXIS is 0.
    if (hdu->naxis > 0)
        return true;

    // An empty primary HDU: the image follows as an extension.
    uint64_t bytes = 0;
    long long at = *data;
    for (int n = 1; n <= kMaxHdus; n++) {
        // Tested before reading, so that a file which simply ends after its last HDU is told from
        // one with a broken extension header.
        if (at >= file_size) {
            *why = "the primary HDU holds no image (NAXIS = 0) and no IMAGE extension follows";
            return false;
        }
        Hdu ext;
        if (!read_header(f, at, "XTENSION", cards, data, why)) {
            *why = "extension " + std::to_string(n) + ": " + *why;
            return false;
        }
        if (!interpret(*cards, &ext, why)) {
            *why = "extension " + std::to_string(n) + ": " + *why;
            return false;
        }
        *number = n;
        // Other extensions, such as tables and images with NAXIS = 0, fall through to be skipped
        // by their size.
        if (ext.xtension == "IMAGE" && ext.naxis > 0) {
            *hdu = ext;
            return true;
        }
        if (ext.xtension == "BINTABLE" && ext.zimage) {
            *hdu = ext;
            *compressed = true;
            return true;
        }
        // Comparing with the file's size before adding keeps the next offset within range, and
        // stops the walk at an extension that claims more than could be there.
        if (!data_bytes(ext, &bytes) || bytes > static_cast<uint64_t>(file_size)) {
            *why = "extension " + std::to_string(n) + " declares more data than the file holds";
            return false;
        }
        // The next header begins on a block boundary, so the padded size is added, not the bare
        // one.
        at = *data + static_cast<long long>(padded(bytes));
    }
    *why = "no IMAGE extension among the first " + std::to_string(kMaxHdus) + " HDUs";
    return false;
}

// The descriptor of a compressed file, opened by the backend.
FrameInfo *open_compressed(const char *path, const FrameOptions &o, int storage, long long file_size,
                           std::string *why)
{
    // `storage` serves only this message. What the descriptor records is header.storage, which the
    // backend reports once it has opened the file.
    if (!o.compressed) {
#ifdef _WIN32
        const char *lack = " FITS file: compressed files are not read on Windows (no CFITSIO)";
#else
        const char *lack = " FITS file, which this program cannot read (no CFITSIO)";
#endif
        *why = std::string(storage == FRAME_GZIP ? "a gzip-compressed" : "a tile-compressed") + lack;
        return nullptr;
    }
    CompressedHeader header;
    std::unique_ptr<CompressedFrame> reader = o.compressed->open(path, &header, why);
    if (!reader)
        return nullptr;
    Hdu h;
    // The backend's cards go through the same interpret and take_image as those of a plain file,
    // so both kinds are held to the same rules about shape, scaling and BLANK.
    if (!interpret(header.cards, &h, why))
        return nullptr;
    FrameInfo *fi = new_info();
    if (!fi) {
        *why = "out of memory";
        return nullptr;
    }
    // From here each early return frees the record through frame_close. The success path gives it
    // up with release() at the end.
    std::unique_ptr<FrameInfo, void (*)(FrameInfo *)> owned(fi, frame_close);
    if (!take_image(h, fi, why))
        return nullptr;
    // The cards and the backend's own numbers must agree, because row sizes are computed from fi
    // while the backend writes the samples by its own idea of the image. A mismatch would overrun
    // or underfill the buffers.
    if (fi->bitpix != header.bitpix || fi->width != header.width || fi->height != header.height) {
        *why = std::string("the header ") + o.compressed->name + " gives does not describe the image it reads";
        return nullptr;
    }
    const uint64_t bytes = static_cast<uint64_t>(fi->width) * fi->height * stored_bytes(fi->bitpix);
    const uint64_t limit = byte_limit(o);
    // Dividing the product back finds an overflow in the multiplication above: a wrapped result no
    // longer gives the bytes of one sample. The last test refuses dimensions that would need the
    // file to expand by more than FRAME_MAX_EXPANSION.
    if (bytes / fi->width / fi->height != stored_bytes(fi->bitpix) || bytes > limit ||
        bytes / FRAME_MAX_EXPANSION > static_cast<uint64_t>(file_size)) {
        *why = "an image of " + std::to_string(fi->width) + " x " + std::to_string(fi->height) +
               " pixels is more than this reader takes from a file of " + std::to_string(file_size) + " bytes";
        return nullptr;
    }
    fi->hdu = header.hdu;
    fi->storage = header.storage;
    set_cards(fi, header.cards);
    fi->source = new FrameSource;
    fi->source->compressed = std::move(reader);
    return owned.release();
}

}  // namespace

// What every open does last: the choices of the options.
static FrameInfo *finish_open(FrameInfo *fi, const FrameOptions &o, const std::string &reason, char *why,
                              size_t why_size)
{
    // A null fi means the opener has failed and left its reason; passing it through here lets
    // every opener end in the same call.
    if (!fi) {
        set_reason(why, why_size, reason);
        return nullptr;
    }
    if (!fi->cards) {
        frame_close(fi);
        set_reason(why, why_size, "out of memory");
        return nullptr;
    }
    fi->row_order = o.row_order;
    // The mosaic's cards as they stand (cfa_of_frame applies them, and
    // names a card that gives no pattern); none when they are not sound.
    int named = CFA_NONE;
    long x_offset = 0, y_offset = 0;
    if (cfa_cards(fi->cards, fi->ncards, &named, &x_offset, &y_offset, nullptr, 0) && named != CFA_NONE) {
        snprintf(fi->cfa_pattern, sizeof fi->cfa_pattern, "%s", cfa_name(named));
        fi->cfa_x_offset = static_cast<int>(x_offset);
        fi->cfa_y_offset = static_cast<int>(y_offset);
    }
    // Can be set only now, after take_image has filled in bitpix, the scaling and has_blank.
    fi->native_type = native_type_of(fi);
    fi->source->unit = o.unit;
    // normalised has three states: -1 not yet decided, 0 values left as they are, 1 values within
    // [0, 1] to be multiplied by 65535. Only float frames opened with FRAME_UNIT_SCALED start
    // undecided; the samples themselves settle it at the first read that needs to know.
    fi->normalised = is_float(fi->bitpix) && o.unit == FRAME_UNIT_SCALED ? -1 : 0;
    return fi;
}


extern "C" {

size_t frame_sample_bytes(int type)
{
    // FRAME_NATIVE also gives 0, since its size depends on the frame. Callers replace it by the
    // frame's native_type before asking.
    switch (type) {
    case FRAME_U8: case FRAME_I8: return 1;
    case FRAME_U16: case FRAME_I16: return 2;
    case FRAME_U32: case FRAME_I32: case FRAME_F32: return 4;
    case FRAME_F64: return 8;
    default: return 0;
    }
}

void frame_default_options(FrameOptions *o)
{
    // Zeroing first gives 0 to every field not named below: max_bytes 0 asks for the default
    // bound, and a null `compressed` means no backend.
    memset(o, 0, sizeof *o);
    o->size = sizeof *o;
    o->row_order = FRAME_ROWS_TOP_FIRST;
    o->unit = FRAME_UNIT_AS_STORED;
}

int frame_native_type(const FrameInfo *frame) { return frame ? frame->native_type : 0; }

int frame_is_plain_16bit(const FrameInfo *f)
{
    // True for a primary image in a plain file whose 16-bit samples are signed (BZERO 0) or
    // unsigned (BZERO 32768), with no other scaling.
    return f && f->bitpix == 16 && f->bscale == 1 && (f->bzero == 0 || f->bzero == 32768) && f->hdu == 0 &&
           f->storage == FRAME_PLAIN;
}

int frame_floats_as_stored(const FrameInfo *f)
{
    return f && f->bitpix == -32 && f->bscale == 1 && f->bzero == 0;
}

int frame_has_16bit_integers(const FrameInfo *f)
{
    // Comparing BZERO with its floor asks for a whole number, so that adding it to an integer
    // sample leaves an integer. Extensions and compressed files qualify as well.
    return f && (f->bitpix == 8 || f->bitpix == 16) && f->bscale == 1 && f->bzero == std::floor(f->bzero);
}

FrameInfo *frame_open(const char *path, const FrameOptions *options, char *why, size_t why_size)
{
    set_reason(why, why_size, "");
    FrameOptions o;
    frame_default_options(&o);
    // The defaults are set first, so fields beyond the caller's `size` keep them. The caller must
    // have filled in `size`, and a record longer than this one is cut to the fields known here.
    if (options) {
        // An older caller's shorter record: the fields it has.
        memcpy(&o, options, std::min(options->size, sizeof o));
        o.size = sizeof o;
    }
    if (o.row_order != FRAME_ROWS_TOP_FIRST && o.row_order != FRAME_ROWS_FILE_ORDER) {
        set_reason(why, why_size, "unknown row order " + std::to_string(o.row_order));
        return nullptr;
    }
    if (!path) {
        set_reason(why, why_size, "no file name");
        return nullptr;
    }
    std::string reason;
    platform::FileStatus st;
    if (!platform::status(path, &st)) {
        set_reason(why, why_size, platform::last_error_text());
        return nullptr;
    }
    if (st.is_directory) {
        set_reason(why, why_size, "a directory, not a FITS file");
        return nullptr;
    }
    FILE *f = fopen(path, "rb");
    if (!f) {
        set_reason(why, why_size, platform::last_error_text());
        return nullptr;
    }
    // The content decides, not the file's name. A file of fewer than 2 bytes fails the got == 2
    // test and goes on to find_image, which reports it as not FITS.
    unsigned char magic[2] = {0, 0};
    long long got = platform::read_at(f, 0, magic, 2);
    const long long file_size = st.is_regular ? st.size : -1;
    FrameInfo *fi = nullptr;
    if (got == 2 && gzip_magic(magic)) {
        // The backend opens the path itself, so this handle is closed before it is called. The
        // tile-compressed branch below does the same.
        fclose(f);
        fi = open_compressed(path, o, FRAME_GZIP, file_size, &reason);
    } else if (!st.is_regular) {
        fclose(f);
        reason = "not a regular file";
    } else {
        std::string cards;
        Hdu h;
        int number = 0;
        long long data = 0;
        bool compressed = false;
        // Each branch from here on must either close f or hand it to a FrameSource, exactly once.
        // On failure fi is null and reason says why, which is what finish_open expects.
        if (!find_image(f, file_size, &cards, &h, &number, &data, &compressed, &reason)) {
            fclose(f);
        } else if (compressed) {
            fclose(f);
            fi = open_compressed(path, o, FRAME_TILE_COMPRESSED, file_size, &reason);
        } else if (!(fi = new_info())) {
            fclose(f);
            reason = "out of memory";
        } else if (!take_image(h, fi, &reason)) {
            fclose(f);
            frame_close(fi);
            fi = nullptr;
        } else {
            uint64_t bytes = 0;
            const uint64_t limit = byte_limit(o);
            // The difference is held at 0 before the cast, since a negative one would turn into a
            // huge unsigned number and pass for plenty of data.
            const uint64_t left = static_cast<uint64_t>(std::max(0LL, file_size - data));
            if (!data_bytes(h, &bytes) || bytes > limit) {
                reason = "an image of " + std::to_string(fi->width) + " x " + std::to_string(fi->height) +
                         " pixels is more than this reader takes";
            } else if (left < bytes) {
                reason = "only " + std::to_string(left) + " bytes of the " + std::to_string(bytes) +
                         " the data unit needs";
            }
            // An empty reason is the sign of success here, so any test added above must write its
            // reason to take effect.
            if (!reason.empty()) {
                fclose(f);
                frame_close(fi);
                fi = nullptr;
            } else {
                fi->hdu = number;
                fi->storage = FRAME_PLAIN;
                set_cards(fi, cards);
                fi->source = new FrameSource;
                // The source now owns f; frame_close will close it through the destructor of
                // FrameSource.
                fi->source->file = f;
                fi->source->data_offset = data;
            }
        }
    }
    return finish_open(fi, o, reason, why, why_size);
}

void frame_close(FrameInfo *frame)
{
    if (!frame)
        return;
    // Each part goes back the way it was made: source by delete, the cards and the record by free.
    // Closing the source ends any reading, so no other thread may still be using the frame.
    delete frame->source;
    free(frame->cards);
    free(frame);
}

}  // extern "C"

// Goes straight to the backend without looking at the file's first bytes, for a caller that
// already knows how the file is stored. It ends in finish_open like frame_open, so both give
// descriptors of the same kind.
FrameInfo *frame_open_compressed(const char *path, const FrameOptions *options, int storage, char *why,
                                 size_t why_size)
{
    set_reason(why, why_size, "");
    FrameOptions o;
    frame_default_options(&o);
    if (options) {
        memcpy(&o, options, std::min(options->size, sizeof o));
        o.size = sizeof o;
    }
    platform::FileStatus st;
    if (!path || !platform::status(path, &st)) {
        set_reason(why, why_size, path ? platform::last_error_text() : "no file name");
        return nullptr;
    }
    std::string reason;
    FrameInfo *fi = open_compressed(path, o, storage, st.is_regular ? st.size : -1, &reason);
    return finish_open(fi, o, reason, why, why_size);
}


// ---------------------------------------------------------------- samples

// `count` rows of the file from file row `first` on, as stored in host
// order, into `out`.
bool frame_fetch_rows(FrameInfo *f, size_t first, size_t count, void *out, std::string *why)
{
    // Rows are counted in the file's order here, last row of the picture first; read_band does the
    // turning. `out` must hold count * width samples of the stored size, which can differ from the
    // size asked for.
    FrameSource *s = f->source;
    const size_t bps = stored_bytes(f->bitpix);
    const size_t bytes = count * f->width * bps;
    if (s->compressed) {
        // The compressed reader is shared by the threads, so they take turns at it. The plain path
        // below needs no lock, because it reads at an offset of its own. A caller must not hold
        // the lock already, as std::mutex cannot be taken twice by one thread.
        std::lock_guard<std::mutex> turn(s->lock);
        return s->compressed->read_rows(first, count, out, why);
    }
    const long long at = s->data_offset + static_cast<long long>(first * f->width * bps);
    long long got = platform::read_at(s->file, at, out, bytes);
    // A short read is an error even without a system error: the file may have been cut since
    // frame_open compared its size with the header.
    if (got != static_cast<long long>(bytes)) {
        *why = got < 0 ? std::string("cannot read the samples: ") + platform::last_error_text()
                       : "the file ends before the samples it declares";
        return false;
    }
    frame_to_host_order(out, count * f->width, bps);
    return true;
}

void frame_to_host_order(void *p, size_t n, size_t bps)
{
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    (void)p, (void)n, (void)bps;
#else
    // Written so that the compiler turns each loop into vector shuffles.
    if (bps == 2) {
        // FITS samples are big-endian, so on a little-endian host each one is reversed where it
        // lies. Single bytes match no branch and are left as they are. Floats are swapped through
        // unsigned integers of the same width, so no half-swapped pattern is handled as a float.
        uint16_t *v = static_cast<uint16_t *>(p);
        for (size_t i = 0; i < n; i++)
            v[i] = static_cast<uint16_t>(v[i] << 8 | v[i] >> 8);
    } else if (bps == 4) {
        uint32_t *v = static_cast<uint32_t *>(p);
        for (size_t i = 0; i < n; i++)
            v[i] = __builtin_bswap32(v[i]);
    } else if (bps == 8) {
        uint64_t *v = static_cast<uint64_t *>(p);
        for (size_t i = 0; i < n; i++)
            v[i] = __builtin_bswap64(v[i]);
    }
#endif
}

namespace {

// How stored samples become the values asked for.
struct Scaling {
    // A value is (bzero + bscale * sample) * unit, where unit is 65535 for a frame found to be
    // normalised and 1 otherwise. blank is compared with the stored sample, before any scaling.
    double bscale, bzero, unit;
    bool has_blank;
    int64_t blank;
    bool identity() const { return bscale == 1 && bzero == 0 && unit == 1 && !has_blank; }
};

// The clamp must come before the cast, because casting a double outside the range of D is
// undefined in C++. For uint16_t, 70000.7 gives 65535, -3 gives 0 and 12.9 gives 12. Not-a-number
// is the one value unequal to itself and is caught first, as it would slip through both compares.
template <typename D>
inline D to_integer(double p)
{
    constexpr double lo = static_cast<double>(std::numeric_limits<D>::min());
    constexpr double hi = static_cast<double>(std::numeric_limits<D>::max());
    if (!(p == p))
        return 0;
    p = p < lo ? lo : p;
    p = p > hi ? hi : p;
    return static_cast<D>(p);
}

// Physical values into an integer type: clamped to its range, truncated,
// not-a-number and BLANK 0. Costs a multiply-add and two compares a sample.
template <typename S, typename D>
void convert_integer(const S *s, size_t n, const Scaling &k, D *d)
{
    // The cases are split outside the loops, so frames without BLANK, or without a unit to apply,
    // do not pay for the extra compare or multiplication at each sample.
    if (k.has_blank) {
        for (size_t i = 0; i < n; i++)
            d[i] = static_cast<int64_t>(s[i]) == k.blank ? 0 : to_integer<D>((k.bzero + k.bscale * s[i]) * k.unit);
        return;
    }
    if (k.unit == 1) {
        for (size_t i = 0; i < n; i++)
            d[i] = to_integer<D>(k.bzero + k.bscale * s[i]);
        return;
    }
    for (size_t i = 0; i < n; i++)
        d[i] = to_integer<D>((k.bzero + k.bscale * s[i]) * k.unit);
}

template <typename S, typename D>
void convert_real(const S *s, size_t n, const Scaling &k, D *d)
{
    // Without scaling the sample is cast directly, with no detour through double arithmetic.
    // Otherwise the sum is formed in double and rounded to D once, at the end.
    if (k.identity()) {
        for (size_t i = 0; i < n; i++)
            d[i] = static_cast<D>(s[i]);
        return;
    }
    const D nan = std::numeric_limits<D>::quiet_NaN();
    // A blank sample becomes not-a-number here, while convert_integer gives 0 for it, having no
    // such value to store.
    for (size_t i = 0; i < n; i++)
        d[i] = k.has_blank && static_cast<int64_t>(s[i]) == k.blank
                   ? nan
                   : static_cast<D>((k.bzero + k.bscale * static_cast<double>(s[i])) * k.unit);
}

// FRAME_NATIVE: astropy's arithmetic, in the type it gives.
template <typename S>
void convert_native(const S *s, size_t n, const FrameInfo *f, void *out)
{
    switch (f->native_type) {
    case FRAME_U8: case FRAME_I16: case FRAME_I32:
        // These types are the stored samples themselves. When converting in place, source and
        // target are the same memory, which memcpy must not be given.
        if (static_cast<const void *>(s) != out)
            memcpy(out, s, n * sizeof(S));
        return;
    case FRAME_I8: {
        int8_t *d = static_cast<int8_t *>(out);
        // Flipping the top bit subtracts 128 within a byte: stored 0 becomes -128, and 200 (0xC8)
        // becomes 0x48 = 72.
        for (size_t i = 0; i < n; i++)
            d[i] = static_cast<int8_t>(static_cast<uint8_t>(s[i]) ^ 0x80);
        return;
    }
    case FRAME_U16: {
        uint16_t *d = static_cast<uint16_t *>(out);
        // Adding 0x8000 modulo 65536 equals adding BZERO 32768: stored -32768 gives 0, 0 gives
        // 32768 and 32767 gives 65535. The 32-bit case below does the same with 2^31.
        for (size_t i = 0; i < n; i++)
            d[i] = static_cast<uint16_t>(static_cast<uint16_t>(s[i]) + 0x8000u);
        return;
    }
    case FRAME_U32: {
        uint32_t *d = static_cast<uint32_t *>(out);
        for (size_t i = 0; i < n; i++)
            d[i] = static_cast<uint32_t>(s[i]) + 0x80000000u;
        return;
    }
    default:
        break;
    }
    // Scaled: the samples in the float type, times BSCALE, plus BZERO, each
    // step rounded to that type; BLANK becomes not-a-number.
    auto scale = [&](auto *d) {
        using D = std::remove_pointer_t<decltype(d)>;
        // BSCALE and BZERO are rounded to D before use, unlike in convert_real, which works in
        // double throughout. The last bits of a FRAME_NATIVE float can therefore differ from those
        // of FRAME_F32, and merging the two would change results.
        const D bscale = static_cast<D>(f->bscale), bzero = static_cast<D>(f->bzero);
        const D nan = std::numeric_limits<D>::quiet_NaN();
        for (size_t i = 0; i < n; i++) {
            D x = static_cast<D>(s[i]);
            if (f->bscale != 1)
                x = x * bscale;
            if (f->bzero != 0)
                x = x + bzero;
            d[i] = f->has_blank && static_cast<int64_t>(s[i]) == f->blank ? nan : x;
        }
    };
    if (f->native_type == FRAME_F32)
        scale(static_cast<float *>(out));
    else
        scale(static_cast<double *>(out));
}

template <typename S>
void convert_from(const S *s, size_t n, const FrameInfo *f, const Scaling &k, int type, void *out)
{
    // FRAME_NATIVE takes its scaling from f and ignores k, so the factor for normalised frames is
    // not applied to it. The other types deduce D from the pointer they are given.
    switch (type) {
    case FRAME_NATIVE: convert_native(s, n, f, out); break;
    case FRAME_U8: convert_integer(s, n, k, static_cast<uint8_t *>(out)); break;
    case FRAME_I8: convert_integer(s, n, k, static_cast<int8_t *>(out)); break;
    case FRAME_U16: convert_integer(s, n, k, static_cast<uint16_t *>(out)); break;
    case FRAME_I16: convert_integer(s, n, k, static_cast<int16_t *>(out)); break;
    case FRAME_U32: convert_integer(s, n, k, static_cast<uint32_t *>(out)); break;
    case FRAME_I32: convert_integer(s, n, k, static_cast<int32_t *>(out)); break;
    case FRAME_F32: convert_real(s, n, k, static_cast<float *>(out)); break;
    case FRAME_F64: convert_real(s, n, k, static_cast<double *>(out)); break;
    }
}

// The hot path of the night's 16-bit frames: unsigned samples (BZERO
// 32768) to uint16 in place is a 16-bit add a sample, signed ones a clamp.
bool convert_fast(void *samples, size_t n, const FrameInfo *f, const Scaling &k, int type)
{
    // `samples` must already be in host order. False means that nothing was touched and the caller
    // has to run convert.
    if (f->bitpix == 16 && type == FRAME_U16 && f->bscale == 1 && k.unit == 1 && !k.has_blank &&
        (f->bzero == 32768 || f->bzero == 0)) {
        uint16_t *v = static_cast<uint16_t *>(samples);
        if (f->bzero == 32768) {
            for (size_t i = 0; i < n; i++)
                v[i] = static_cast<uint16_t>(v[i] + 0x8000u);
        } else {
            // The buffer is read as unsigned, so a set top bit marks a negative stored value,
            // which becomes 0 just as to_integer would clamp it: 0xFFFF is -1 and gives 0, while
            // 1000 stays 1000.
            for (size_t i = 0; i < n; i++)
                v[i] = v[i] & 0x8000u ? 0 : v[i];
        }
        return true;
    }
    // Nothing is left to do: the samples already have the type and the values asked for.
    if (f->bitpix == -32 && type == FRAME_F32 && k.identity())
        return true;
    if (f->bitpix == -64 && type == FRAME_F64 && k.identity())
        return true;
    return false;
}

// Converts host-order stored samples in place when they fill the output's
// bytes exactly, else from `in` into `out`.
void convert(const void *in, size_t n, const FrameInfo *f, const Scaling &k, int type, void *out)
{
    // FITS defines 8-bit samples as unsigned and the wider integers as signed, whatever BZERO
    // makes of them afterwards. The type chosen here is S in all the conversions.
    switch (f->bitpix) {
    case 8: convert_from(static_cast<const uint8_t *>(in), n, f, k, type, out); break;
    case 16: convert_from(static_cast<const int16_t *>(in), n, f, k, type, out); break;
    case 32: convert_from(static_cast<const int32_t *>(in), n, f, k, type, out); break;
    case -32: convert_from(static_cast<const float *>(in), n, f, k, type, out); break;
    case -64: convert_from(static_cast<const double *>(in), n, f, k, type, out); break;
    }
}

// Whether every value (not-a-number aside) lies within [0, 1]: one pass
// over the frame's samples, a piece at a time.
bool within_unit(FrameInfo *f, bool *inside, std::string *why)
{
    const size_t bps = stored_bytes(f->bitpix);
    // Pieces of about 1 MiB, but at least one row: a float row of 4000 pixels takes 16000 bytes,
    // so 65 rows go into a piece. The rows are taken in file order, as the order makes no
    // difference to the answer.
    const size_t rows = std::max<size_t>(1, kChunkBytes * 4 / (f->width * bps));
    std::vector<unsigned char> piece(rows * f->width * bps);
    std::vector<double> values(rows * f->width);
    // The test is on physical values, so BSCALE and BZERO are applied but the unit, which is what
    // is being decided, is left at 1.
    const Scaling k = {f->bscale, f->bzero, 1, false, 0};
    *inside = true;
    for (size_t r = 0; r < f->height && *inside; r += rows) {
        const size_t count = std::min(rows, f->height - r);
        const size_t n = count * f->width;
        if (!frame_fetch_rows(f, r, count, piece.data(), why))
            return false;
        convert(piece.data(), n, f, k, FRAME_F64, values.data());
        for (size_t i = 0; i < n; i++)
            if (values[i] < 0 || values[i] > 1) {
                *inside = false;
                break;
            }
    }
    return true;
}

// Decides, once, whether a float frame read with FRAME_UNIT_SCALED is
// normalised.
bool decide_unit(FrameInfo *f, std::string *why)
{
    FrameSource *s = f->source;
    {
        // The lock is released before the scan, so two threads may both find -1 and both scan.
        // They read the same samples and store the same answer, so the repeat costs time but does
        // no harm.
        std::lock_guard<std::mutex> once(s->lock);
        if (f->normalised != -1)
            return true;
    }
    // The scan reads through frame_fetch_rows, which takes the lock itself.
    bool inside = false;
    if (!within_unit(f, &inside, why))
        return false;
    std::lock_guard<std::mutex> once(s->lock);
    f->normalised = inside ? 1 : 0;
    return true;
}

// Whether the stored samples can be converted where they lie: the same
// size, and both integer or both of one float type.
bool in_place(const FrameInfo *f, int type)
{
    // Equal size is needed because a wider output would overwrite samples not yet read. Float
    // samples turned into 32-bit integers have the same size but are still sent through a separate
    // buffer.
    const int t = type == FRAME_NATIVE ? f->native_type : type;
    if (frame_sample_bytes(t) != stored_bytes(f->bitpix))
        return false;
    if (f->bitpix > 0)
        return t != FRAME_F32 && t != FRAME_F64;
    return (f->bitpix == -32 && t == FRAME_F32) || (f->bitpix == -64 && t == FRAME_F64);
}

// Rows first ... first + count - 1 of the frame's order into `out`.
bool read_band(FrameInfo *f, size_t first, size_t count, int type, const Scaling &k, void *out,
               std::string *why)
{
    const size_t w = f->width, bps = stored_bytes(f->bitpix);
    const size_t out_bps = frame_sample_bytes(type == FRAME_NATIVE ? f->native_type : type);
    const bool top_first = f->row_order == FRAME_ROWS_TOP_FIRST;
    const bool compressed = f->source->compressed != nullptr;
    unsigned char *dst = static_cast<unsigned char *>(out);
    auto out_row = [&](size_t r) { return dst + r * w * out_bps; };
    // The band's rows in the file: from `lo` on, in order or turned over.
    const size_t lo = top_first ? f->height - first - count : first;

    // A compressed frame that must be turned over is kept out, since reading it a row at a time
    // would call the decompressor once for each row.
    if (in_place(f, type) && !(compressed && top_first)) {
        // Each row is read where it goes and converted there: rows of a
        // plain file one read each when turned over, else the band at once.
        const size_t rows = top_first ? 1 : count;
        for (size_t r = 0; r < count; r += rows) {
            const size_t n = std::min(rows, count - r);
            const size_t file_row = top_first ? lo + count - 1 - r : lo + r;
            unsigned char *at = out_row(r);
            if (!frame_fetch_rows(f, file_row, n, at, why))
                return false;
            // The general conversion runs with input and output at the same address. in_place has
            // made sure that each sample is read before its own bytes are written and that no
            // other sample is touched.
            if (!convert_fast(at, n * w, f, k, type))
                convert(at, n * w, f, k, type, at);
        }
        return true;
    }
    // Through a piece of rows at a time; a compressed file's pieces are
    // larger, so that its tiles are decompressed in few calls.
    const size_t chunk = compressed ? 16 * kChunkBytes : kChunkBytes;
    // At least one row, and no more than the band has. A 16-bit row of 4000 pixels takes 8000
    // bytes, so a plain file is read 32 rows at a time.
    const size_t rows = std::min(count, std::max<size_t>(1, chunk / (w * bps)));
    std::vector<unsigned char> piece;
    try {
        piece.resize(rows * w * bps);
    } catch (const std::bad_alloc &) {
        *why = "out of memory";
        return false;
    }
    for (size_t r = 0; r < count; r += rows) {
        const size_t n = std::min(rows, count - r);
        // Turned over, the band's last rows come first in the file.
        const size_t file_first = top_first ? lo + count - r - n : lo + r;
        if (!frame_fetch_rows(f, file_first, n, piece.data(), why))
            return false;
        for (size_t j = 0; j < n; j++) {
            const unsigned char *row = piece.data() + (top_first ? n - 1 - j : j) * w * bps;
            convert(row, w, f, k, type, out_row(r + j));
        }
    }
    return true;
}

template <typename T>
bool all_within_unit(const T *v, size_t n)
{
    // Written as "not outside", so that not-a-number counts as inside. The loop runs to the end
    // without a break, which leaves it simple enough to vectorise.
    bool inside = true;
    for (size_t i = 0; i < n; i++)
        inside &= !(v[i] < 0 || v[i] > 1);
    return inside;
}

// Multiplies in double and rounds back to T, as convert_real does with its unit, so scaling after
// a whole read follows the same steps as scaling during a read by bands.
template <typename T>
void times_full_scale(T *v, size_t n)
{
    for (size_t i = 0; i < n; i++)
        v[i] = static_cast<T>(static_cast<double>(v[i]) * 65535.0);
}

}  // namespace

extern "C" {

int frame_read_rows(FrameInfo *f, size_t first, size_t count, int type, void *out, char *why,
                    size_t why_size)
{
    set_reason(why, why_size, "");
    if (!f || !f->source || (!out && count > 0)) {
        set_reason(why, why_size, "no frame or no buffer");
        return 0;
    }
    if (type != FRAME_NATIVE && frame_sample_bytes(type) == 0) {
        set_reason(why, why_size, "unknown sample type " + std::to_string(type));
        return 0;
    }
    // Written as a subtraction, because first + count could wrap around for a huge count. The
    // first test makes sure that the subtraction itself does not.
    if (first > f->height || count > f->height - first) {
        set_reason(why, why_size, "rows " + std::to_string(first) + " to " + std::to_string(first + count) +
                                      " are outside a frame of " + std::to_string(f->height));
        return 0;
    }
    if (count == 0)
        return 1;
    std::string reason;
    int state;
    {
        // normalised is read and written by several threads, so it is copied under the lock and
        // the copy is used from there on.
        std::lock_guard<std::mutex> look(f->source->lock);
        state = f->normalised;
    }
    // Whole float frames decide the unit from what they read, not from a
    // scan of their own: the values are scaled afterwards.
    const bool decide_after =
        type != FRAME_NATIVE && state == -1 && first == 0 && count == f->height &&
        (type == FRAME_F64 || (type == FRAME_F32 && frame_floats_as_stored(f)));
    // A band cannot speak for the whole frame, and integer output has already lost the fractions,
    // so these reads scan the frame first. Reads after that find the decision made.
    if (type != FRAME_NATIVE && state == -1 && !decide_after) {
        if (!decide_unit(f, &reason)) {
            set_reason(why, why_size, reason);
            return 0;
        }
        std::lock_guard<std::mutex> look(f->source->lock);
        state = f->normalised;
    }
    // With the decision still open the factor is 1, so the values arrive unscaled and can be
    // tested below.
    const double unit = type != FRAME_NATIVE && state == 1 ? 65535.0 : 1.0;
    const Scaling k = {f->bscale, f->bzero, unit, f->has_blank != 0, f->blank};
    if (!read_band(f, first, count, type, k, out, &reason)) {
        set_reason(why, why_size, reason);
        return 0;
    }
    if (decide_after) {
        const size_t n = f->width * f->height;
        bool inside = true;
        if (type == FRAME_F64)
            inside = all_within_unit(static_cast<const double *>(out), n);
        else
            inside = all_within_unit(static_cast<const float *>(out), n);
        std::lock_guard<std::mutex> once(f->source->lock);
        // Another thread may have decided in the meantime; its answer is kept so that all reads
        // agree. The values in `out` were read with a factor of 1, so they need scaling whoever
        // made the decision.
        if (f->normalised == -1)
            f->normalised = inside ? 1 : 0;
        if (f->normalised == 1) {
            if (type == FRAME_F64)
                times_full_scale(static_cast<double *>(out), n);
            else
                times_full_scale(static_cast<float *>(out), n);
        }
    }
    return 1;
}

int frame_values_normalised(const float *v, size_t n)
{
    // In runs, so that an ADU frame stops at its first run.
    const size_t run = 4096;
    // No values at all give 1, since there is none outside [0, 1].
    for (size_t i = 0; i < n; i += run)
        if (!all_within_unit(v + i, std::min(run, n - i)))
            return 0;
    return 1;
}

void frame_scale_normalised(float *v, size_t n) { times_full_scale(v, n); }

int frame_read(FrameInfo *f, int type, void *out, char *why, size_t why_size)
{
    if (!f) {
        set_reason(why, why_size, "no frame");
        return 0;
    }
    // `out` must have room for width * height samples of the type asked for. This is the call that
    // lets a float frame be decided from its own values, without a scan beforehand.
    return frame_read_rows(f, 0, f->height, type, out, why, why_size);
}

}  // extern "C"
