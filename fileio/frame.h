/* FITS frames as files hold them: any BITPIX, BSCALE and BZERO, the image
   in the primary HDU or the first IMAGE extension, plain or compressed.
   A frame is opened into a descriptor, then its samples are read whole or
   a band of rows at a time, converted into the sample type the caller
   asks for. Nothing here ends the process, prints or reads a global
   setting: every call returns 1/0 or a pointer/null, with the reason in
   the caller's buffer, and separate frames may be used on separate
   threads at once (one frame's reads are serialised where a backend
   needs it). */
#ifndef LEVELKIT_FILEIO_FRAME_H
#define LEVELKIT_FILEIO_FRAME_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Sample types a frame's samples are read into or written from.
   FRAME_NATIVE reads each sample in the type the file's BITPIX, BSCALE and
   BZERO give it, as astropy does: uint8 (BITPIX 8), int8 (8, BZERO -128),
   int16, uint16 (16, BZERO 32768), int32, uint32 (32, BZERO 2^31),
   float32, float64; any other scaling gives float32 for 8 and 16 bits,
   float64 for 32, and the float type itself for floats. */
enum FrameSampleType {
    FRAME_NATIVE = 0,
    FRAME_U8 = 1,
    FRAME_I8 = 2,
    FRAME_U16 = 3,
    FRAME_I16 = 4,
    FRAME_U32 = 5,
    FRAME_I32 = 6,
    FRAME_F32 = 7,
    FRAME_F64 = 8
};
/* Bytes a sample of the type takes; 0 for FRAME_NATIVE or an unknown type. */
size_t frame_sample_bytes(int type);

/* Which row comes first in what is read: the picture's top row (the file's
   last, as LoadImage's buffer has it), or the file's own order. */
enum FrameRowOrder { FRAME_ROWS_TOP_FIRST = 0, FRAME_ROWS_FILE_ORDER = 1 };

/* How the file holds the data. */
enum FrameStorage { FRAME_PLAIN = 0, FRAME_TILE_COMPRESSED = 1, FRAME_GZIP = 2 };

/* Floating-point frames whose values all lie within [0, 1] (the common
   stackers' convention for normalised data): read as they are, or, with
   FRAME_UNIT_SCALED, times 65535 when converted to FRAME_U16, FRAME_F32
   or FRAME_F64 (FRAME_NATIVE always gives the values as stored). */
enum FrameUnit { FRAME_UNIT_AS_STORED = 0, FRAME_UNIT_SCALED = 1 };

/* The reader of compressed files (CFITSIO's); see fileio/frame_cfitsio.h. */
struct FrameBackend;

typedef struct FrameOptions {
    size_t size;            /* sizeof(FrameOptions): the record may grow */
    int row_order;          /* FRAME_ROWS_*; default top row first */
    int unit;               /* FRAME_UNIT_*; default as stored */
    /* Tile-compressed and gzip files are read through this; null: they are
       refused with a message saying so. */
    const struct FrameBackend *compressed;
    /* The most bytes a frame's samples may take in their own type; 0: the
       default (16 GiB). A compressed file may not expand beyond
       FRAME_MAX_EXPANSION times its size either. */
    uint64_t max_bytes;
} FrameOptions;
#define FRAME_MAX_EXPANSION 4096
/* The defaults: top row first, values as stored, no compressed files. */
void frame_default_options(FrameOptions *options);

/* The descriptor of one opened frame. */
typedef struct FrameInfo {
    size_t size;            /* sizeof(FrameInfo) of the library that filled it */
    int bitpix;             /* 8, 16, 32, -32 or -64, as the file holds the samples */
    double bscale, bzero;   /* physical = bzero + bscale x stored */
    int has_blank;          /* integer frames: BLANK marks undefined samples */
    int64_t blank;
    size_t width, height;
    int native_type;        /* what FRAME_NATIVE gives, one of FRAME_U8 ... FRAME_F64 */
    int row_order;          /* FRAME_ROWS_* of every read */
    int hdu;                /* 0: the primary HDU; n: the n-th extension */
    int storage;            /* FRAME_PLAIN, FRAME_TILE_COMPRESSED or FRAME_GZIP */
    /* Float frames read with FRAME_UNIT_SCALED: 1 when every value lies
       within [0, 1] (not-a-number values aside) and is read x 65535, 0 when
       not, -1 until the first read that converts decides it. Always 0 for
       integer frames and for FRAME_UNIT_AS_STORED. */
    int normalised;
    /* The image HDU's header cards before END, 80 bytes each back to back
       (ncards x 80 bytes, then a NUL). */
    char *cards;
    int ncards;
    /* The colour filter pattern: BAYERPAT's name (RGGB, BGGR, GRBG, GBRG)
       and XBAYROFF and YBAYROFF as the cards give them; empty and 0 for a
       monochrome frame, or cards that name no pattern. cfa_of_frame
       (fileio/cfa.h) gives the pattern they make, or why there is none. */
    char cfa_pattern[16];
    int cfa_x_offset, cfa_y_offset;
    struct FrameSource *source;  /* the open file; the reader's own */
} FrameInfo;

/* Opens the FITS file `path` (FITS by its content, whatever its name: a
   first card SIMPLE = T, or gzip's magic bytes) and reads its header.
   `options` may be null for the defaults. Null, with the reason in `why`,
   for a file that is not FITS, holds no image, holds a cube of several
   planes, a BITPIX other than 8, 16, 32, -32 and -64, a data unit the file
   is too short for, or that is compressed without a backend for it. */
FrameInfo *frame_open(const char *path, const FrameOptions *options, char *why, size_t why_size);
/* Reads `count` rows from row `first` on (in the frame's row order) into
   `out`, count x width samples of `type`. Conversions: physical values
   (BZERO and BSCALE applied, normalised floats scaled when asked); to
   FRAME_U16 they are clamped to 0...65535 and truncated, not-a-number
   (and BLANK) giving 0; other integer types likewise to their range; to
   FRAME_F32 and FRAME_F64 not-a-number stays (BLANK becomes it). 1, or 0
   with the reason. */
int frame_read_rows(FrameInfo *frame, size_t first, size_t count, int type, void *out, char *why,
                    size_t why_size);
/* Every row: frame_read_rows(frame, 0, frame->height, ...). */
int frame_read(FrameInfo *frame, int type, void *out, char *why, size_t why_size);
/* The type FRAME_NATIVE stands for in this frame. */
int frame_native_type(const FrameInfo *frame);
/* Whether the frame is one LoadImage reads, as levelmap and levelfix take
   it: 16-bit integers, unscaled, BZERO 0 or 32768, in the primary HDU of
   a plain file. */
int frame_is_plain_16bit(const FrameInfo *frame);
/* Whether the frame's samples are integers of 8 or 16 bits, unscaled
   (BSCALE 1) and offset by a whole BZERO: values a 16-bit output holds. */
int frame_has_16bit_integers(const FrameInfo *frame);
/* Whether a float frame's FRAME_F32 samples as stored are its values
   (BITPIX -32, BSCALE 1, BZERO 0): a caller that reads such a frame with
   FRAME_UNIT_AS_STORED, a piece at a time on threads of its own, decides
   its unit itself by the two calls below, as the reader would. */
int frame_floats_as_stored(const FrameInfo *frame);
/* Whether every value of v[0 .. n) lies within [0, 1] (not-a-number
   values aside): of a whole frame, that it is normalised. */
int frame_values_normalised(const float *v, size_t n);
/* A normalised frame's values as the reader gives them: x 65535, in
   double, back to float. */
void frame_scale_normalised(float *v, size_t n);
/* Closes the file and frees the descriptor; null is ignored. */
void frame_close(FrameInfo *frame);

/* Writing a frame: a 2-D FITS image of `type`'s samples (FRAME_U8 as
   BITPIX 8, FRAME_I8 as 8 with BZERO -128, FRAME_I16 as 16, FRAME_U16 as
   16 with BZERO 32768, FRAME_I32 as 32, FRAME_U32 as 32 with BZERO 2^31,
   FRAME_F32 as -32, FRAME_F64 as -64), followed by `ncards` carried cards
   (80 bytes each: the structural cards, BSCALE, BZERO, BLANK, DATAMIN,
   DATAMAX, CHECKSUM and DATASUM among them are left out, as are cards that
   are not text). */
typedef struct FrameWriteOptions {
    size_t size;            /* sizeof(FrameWriteOptions) */
    int row_order;          /* FRAME_ROWS_* of `samples`; default top row first */
    /* The destination is a name the program made: a link there is
       replaced, never written through. Otherwise a link is resolved and
       the file it names replaced. */
    int replace_link;
    /* A tag in the temporary file's name, by which a later run of the same
       program knows what a killed run left behind; null: none. */
    const char *temp_tag;
} FrameWriteOptions;
void frame_default_write_options(FrameWriteOptions *options);
/* Writes the frame to `path` through a new file beside it that replaces it
   only when every write and the close succeeded. 1, or 0 with the reason
   (naming nothing; the caller names the file). */
int frame_write(const char *path, size_t width, size_t height, int type, const void *samples,
                const char *cards, int ncards, const FrameWriteOptions *options, char *why,
                size_t why_size);

#ifdef __cplusplus
}
#endif

#endif
