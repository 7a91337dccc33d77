// Helpers shared by the readers and writers; not part of the public interface.
#ifndef LEVELKIT_FILEIO_INTERNAL_H
#define LEVELKIT_FILEIO_INTERNAL_H

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fileio/fileio.h"

// A heap copy of a string, through Malloc.
char *CopyString(const char *s);

// atoi for numbers in file text, with values outside the int range pinned
// to INT_MAX or INT_MIN (as the Windows runtime's atoi gives them) instead
// of wrapped: a FITS NAXIS1 of 4294967297 must not read as 1.
inline int atoi_pinned(const char *text)
{
    long long v = strtoll(text, nullptr, 10);
    if (v > INT_MAX)
        return INT_MAX;
    if (v < INT_MIN)
        return INT_MIN;
    return static_cast<int>(v);
}

// What load_fits_data and ArchiveLoadNextImage do with a frame's pixels:
// read them into a new buffer, or step over them. The values are those of
// the public interface.
enum LoadMode { kLoadPixels = 1, kSkipPixels = 2 };

// ExtractArchive that also counts, for ftaextract: the number of entries
// that could not be written, and the number read in *entries.
int ExtractArchiveCounted(const char *archive_path, const char *out_dir, int *entries);

// load_fits_layout without its message: 0 with the reason in *why (not
// naming the file). The header's faults end the process as there, or
// reach catch_fatal.
int fits_layout_or_reason(FILE *f, Image *img, FitsLayout *layout, std::string *why);

// parse_file_type without its message: 0 for a name of no supported type.
int file_type_of(const char *name);

// How the FITS reader changes 16-bit values after BZERO: as the settings
// say (the 8-bit scaling, and the faint-frame stretch that InputHistoStretch
// decides once a process); as a process that loads only this frame would,
// touching no setting; or not at all, the values as stored.
enum class FitsValues { kSettings, kPerFrame, kAsStored };
// load_fits_data with that choice; load_fits_data is kSettings.
int load_fits_data_as(FILE *f, Image *img, int flags, FitsValues values);

// An info block's life. The block belongs to the record's type: a FitsInfo
// owns its header copy, a BmpInfo its colour map, a PpmInfo nothing more.
// release_info frees img->info by img->type and leaves it null (an untyped
// record's block owns nothing).
void release_info(Image *img);
// A FitsInfo with the default BZERO of the depth (32768 for 16 bits, else
// 0), BSCALE 1.0 and no header copy.
FitsInfo *new_fits_info(int depth);

// The 256 entries (blue, green, red, reserved) of the identity grey ramp:
// entry c shows grey level c. Files carry 0 in the reserved byte; the type
// conversion's map holds c there as well, and the BMP writer zeroes it again
// when it writes the map, so both forms are kept.
enum class RampReserved { kZero, kLevel };
void fill_grey_ramp(unsigned char *cmap, RampReserved reserved);

// write_fits_data for the image save_fits_encoded takes: its buffer holds
// the stored data in file order; puts the markers there and writes it.
int write_fits_encoded_data(FILE *f, Image *img);

// Numbers read from or written to file bytes go through these, never
// through a cast.
inline uint16_t be16(const unsigned char *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline void put_be16(unsigned char *p, uint32_t v)
{
    p[0] = static_cast<unsigned char>(v >> 8);
    p[1] = static_cast<unsigned char>(v);
}
inline uint16_t le16(const unsigned char *p) { return static_cast<uint16_t>(p[1] << 8 | p[0]); }
inline uint32_t le32(const unsigned char *p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
inline void put_le16(unsigned char *p, uint32_t v)
{
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}
inline void put_le32(unsigned char *p, uint32_t v)
{
    put_le16(p, v);
    put_le16(p + 2, v >> 16);
}

// Byte count of a width x height buffer of the given depth, or -1 when a
// dimension is negative or the count does not fit a signed 32-bit int.
inline int buffer_bytes(int width, int height, int depth)
{
    if (width < 0 || height < 0 || depth < 0)
        return -1;
    int64_t pixels = static_cast<int64_t>(width) * height;
    if (pixels > INT_MAX)
        return -1;
    int64_t bytes = pixels * depth / 8;
    return bytes > INT_MAX ? -1 : static_cast<int>(bytes);
}

struct Image;

// The FITS writer's own cards for the image (SIMPLE to DATAMAX, and the
// timestamp comment when it has one), 80 bytes each from `out` on, without
// END; returns how many (at most kFitsWriterCards).
constexpr int kFitsWriterCards = 10;
int fits_writer_cards(const Image *img, unsigned char *out);
// Whether an 80-byte card is END, as the reader splits keywords.
bool fits_end_card(const unsigned char *card);
// A card's keyword as the reader takes it: up to the first blank or "=".
std::string_view fits_card_keyword(const unsigned char *card);
// Whether a card is the timestamp comment the reader takes the time from.
bool fits_timestamp_card(const unsigned char *card);
// Whether a 2880-byte block is all printable text, as header blocks are.
bool fits_text_block(const unsigned char *block);

#endif
