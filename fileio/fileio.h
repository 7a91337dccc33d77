/* The image record, image file I/O, conversions and the frame archive. */
#ifndef LEVELKIT_FILEIO_H
#define LEVELKIT_FILEIO_H

#include <stdio.h>
#include <stdint.h>

#if defined(__cplusplus)
#define LEVELKIT_NORETURN [[noreturn]]
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define LEVELKIT_NORETURN _Noreturn
#elif defined(__GNUC__) || defined(__clang__)
#define LEVELKIT_NORETURN __attribute__((noreturn))
#else
#define LEVELKIT_NORETURN
#endif

#ifdef __cplusplus
extern "C" {
#endif

enum { IMAGE_PPM = 1, IMAGE_BMP = 2, IMAGE_FITS = 3 };

typedef struct Image {
    char *src_fname;
    char *dest_fname;
    int type;
    unsigned char *data;
    void *info;                 /* FitsInfo, BmpInfo or PpmInfo, by type */
    int width, height;
    int sub_x, sub_y;
    int src_width, src_height;
    int depth;
    uint32_t tm_sec;
    uint64_t tm_tsc;
    int cutout_x1, cutout_y1, cutout_x2, cutout_y2;
} Image;

typedef struct FitsInfo { int bzero; double bscale; unsigned char *header; } FitsInfo;
typedef struct BmpInfo  { int cmap_entries; unsigned char *cmap; } BmpInfo;
typedef struct PpmInfo  { char magic[3]; int maxval; } PpmInfo;

/* record */
Image *CreateImage(void);
Image *CreateFitsImage(const char *name, int width, int height, int depth,
                       unsigned char *pixels, int bzero, double bscale);
int SetCutoutRegion(Image *img, int x1, int y1, int x2, int y2);
int DestroyImage(Image *img);

/* loading */
int parse_file_type(const char *name);
Image *LoadImage(const char *path, const char *dest_fname);
int load_image_header(FILE *f, Image *img);
int load_image_data(FILE *f, Image *img);

/* FITS */
int load_fits_header(FILE *f, Image *img);
int load_fits_data(FILE *f, Image *img, int flags);
int InvertImage(Image *img);
int write_fits_header(FILE *f, Image *img);
int write_fits_data(FILE *f, Image *img);
int max_histo_8(Image *img);
int max_histo_16(Image *img);

/* FITS headers that carry cards of another header. A card is 80 bytes of
   text without a terminator; a list of n cards is n x 80 bytes back to back
   (from Malloc when returned, with a terminating NUL after the last; the
   caller frees it). */
/* The header of write_fits_header, with `ncards` cards after the writer's
   own, then END and blank cards up to whole 2880-byte blocks. Cards the
   writer writes itself, or that are not text, are refused. Keeps no state.
   Returns 1; 0 after a message for a refused card, or 0 when a write failed
   (the stream's error says why). */
int write_fits_header_cards(FILE *f, Image *img, const char *cards, int ncards);
/* The cards before END of the FITS header at the stream's position, taken
   as the FITS reader takes the header (one block, or further blocks of
   text up to the one holding END); the stream is put back where it was.
   Returns 1, or 0 when not even one block can be read. */
int read_fits_cards(FILE *f, char **cards, int *ncards);
/* Of a frame's header cards, those a new header of its pixels carries:
   all but the writer's own (the timestamp comment included), CHECKSUM,
   DATASUM, blank cards and cards that are not text, in their order.
   Returns 1, or 0 for a bad count. */
int select_carried_cards(const char *cards, int ncards, char **carried, int *ncarried);
/* HISTORY cards holding `text`, up to 72 characters a card, bytes that are
   not printable ASCII written as \xNN. A longer text goes on to the next
   card after the last '/' or space that fits; a name longer than a card is
   cut where the card is full (never inside an \xNN). Returns 1, or 0 for a
   null text. */
int make_history_cards(const char *text, char **cards, int *ncards);

/* FITS frames read a band of rows at a time, the values as stored */
typedef struct FitsLayout {
    int width, height;
    int bzero;              /* added to every big-endian sample, wrapping at 16 bits */
    long long data_offset;  /* where the data unit starts in the file */
} FitsLayout;
/* Reads the header of the 16-bit FITS file f (positioned at its start) with
   load_fits_header, into img (which becomes a FITS record), and describes
   its data unit. Returns 1; 0 with
   a message naming img->src_fname when the frame is not 16-bit, its size is
   not supported or the file is too short for its data unit. Faults in the
   header end the process as load_fits_header does, the message naming the
   file. */
int load_fits_layout(FILE *f, Image *img, FitsLayout *layout);
/* Reads `count` rows from row `first` on into out (count x width values),
   rows counted as LoadImage's buffer counts them (the file's last row first
   unless doInvertImage is set). Each value is the stored sample in host
   order plus BZERO, wrapping at 16 bits: no stretch, no 8-bit scaling, and
   pixels 0 and 1 are not cleared. Reads at an offset without moving the
   stream, so several threads may read one stream at once. Returns 1, or 0
   when the rows are outside the frame or cannot all be read. */
int read_fits_band(FILE *f, const FitsLayout *layout, int first, int count, uint16_t *out);

/* The two rules the FITS reader applies to a 16-bit frame's values, each
   decided here alone. A frame whose largest value is below
   FITS_FAINT_BELOW is faint: LoadImage stretches it, as InputHistoStretch
   decides. The first FITS_MARKER_PIXELS pixels of a loaded frame are
   reserved: the reader clears them, the writer puts its markers there,
   and a gain map gives them 1.0. */
enum { FITS_FAINT_BELOW = 32000, FITS_MARKER_PIXELS = 2 };
/* Whether a 16-bit record loaded with FITS_VALUES_AS_STORED holds values
   that LoadImage, deciding on this frame, keeps as they are (no 8-bit
   scaling, no stretch): one of its values past the marker pixels is
   FITS_FAINT_BELOW or more. 0 for any other record. */
int fits_values_kept(const Image *img);
/* Reads the stored samples of the 16-bit frame that layout describes (a
   piece at a time, at an offset: the stream does not move) and looks at
   the values LoadImage keeps, every pixel's but the marker pixels': *kept
   is 1 when one of them is FITS_FAINT_BELOW or more, else 0. With `sum`,
   their sum, and the whole frame is read; without it the read stops at
   the first such value. 1, or 0 with the reason when the samples cannot
   be read. */
int scan_fits_values(FILE *f, const FitsLayout *layout, int *kept, uint64_t *sum, char *why,
                     int why_size);

/* Correcting a 16-bit frame where its samples lie, into the buffer that
   save_fits_encoded saves: fileio/fits_stored.h (C++, internal). */

/* write_fits_data without a second buffer: the samples are encoded in the
   image's own buffer, which afterwards holds them instead of its pixels.
   Keeps no state and prints nothing: 0 for an image it cannot write or a
   failed write (the stream's error says why), else 1. */
int write_fits_data_in_place(FILE *f, Image *img);

/* Loading a FITS frame without ending the process: every fault the reader
   finds is handed back. `values`: FITS_VALUES_PER_FRAME changes the values
   as LoadImage does in a process that loads only this frame (the 8-bit
   scaling, the faint-frame stretch decided on this frame alone);
   FITS_VALUES_AS_STORED keeps them as stored, BZERO applied. No setting is
   read or changed but doInvertImage, and nothing is printed. When `cards`
   is not null it receives the header's cards as read_fits_cards gives them.
   Returns the image, or null with the reason in `why` (`why_size` bytes). */
enum { FITS_VALUES_PER_FRAME = 1, FITS_VALUES_AS_STORED = 2 };
Image *load_fits_frame(const char *path, int values, char **cards, int *ncards, char *why,
                       int why_size);
/* load_fits_frame for a frame of a known shape: `shape` holds the width,
   height and depth wanted, and afterwards those the header gives; a frame of
   another shape is refused before its pixels are read. */
typedef struct FitsShape { int width, height, depth; } FitsShape;
Image *load_fits_frame_shaped(const char *path, int values, FitsShape *shape, char **cards,
                              int *ncards, char *why, int why_size);
/* load_fits_frame_shaped(FITS_VALUES_AS_STORED) for a 16-bit frame, short
   of reading the pixels: the record it would give, with no buffer, and
   where the samples lie (layout), for a caller that reads them itself. A
   regular file too short for its data unit is refused. */
Image *load_fits_frame_record(const char *path, FitsShape *shape, FitsLayout *layout, char *why,
                              int why_size);
/* load_fits_frame_record from the stream f, open on the file `path` names
   and at its start, so that a caller reading the samples through f reads
   the file whose header this was. f stays open, anywhere. */
Image *load_fits_frame_record_from(FILE *f, const char *path, FitsShape *shape, FitsLayout *layout,
                                   char *why, int why_size);

/* saving */
int WriteImage(Image *img);
/* Saves like WriteImage, through a new file beside dest_fname that replaces
   it only after every write and the close succeeded: a failed save leaves
   the destination as it was and no file behind. A link at dest_fname is
   resolved and the file it names replaced, or with SAVE_REPLACE_LINK (a
   name the program made) the link itself is replaced. SAVE_GIVE_REASONS
   adds the system's reason to the messages of failed writes. 1, or 0 after
   a message. */
enum { SAVE_REPLACE_LINK = 1, SAVE_GIVE_REASONS = 2 };
int SaveImage(Image *img, int flags);
/* SaveImage for a 16-bit FITS image, of type IMAGE_FITS and without a
   window (src_width and src_height 0 or the full size), whose buffer
   already holds its data as stored in the file: each pixel less BZERO,
   wrapped to 16 bits, most significant byte first, the image's last row
   first. The markers and everything else SaveImage adds are added here, and
   every byte, message and result is that of SaveImage on the pixels before
   they were encoded while HistoStretch is 0; with HistoStretch set, or for
   another image, it prints "save_fits_encoded: cannot save %s" and returns 0. */
int save_fits_encoded(Image *img, int flags);
int write_image_header(FILE *f, Image *img);
int write_image_data(FILE *f, Image *img);

/* BMP */
int load_bmp_header(FILE *f, Image *img);
int load_bmp_data(FILE *f, Image *img);
int write_bmp_header(FILE *f, Image *img);
int write_bmp_data(FILE *f, Image *img);

/* PPM and PGM */
int load_ppm_header(FILE *f, Image *img);
int load_ppm_data(FILE *f, Image *img);
int write_ppm_header(FILE *f, Image *img);
int write_pgm_header(FILE *f, Image *img);
int write_ppm_data(FILE *f, Image *img);

/* frame archive */
Image *ArchiveLoadNextImage(FILE *archive, int *status, int load_mode);
void ExtractArchive(const char *archive_path, const char *out_dir);

/* conversion */
unsigned char *ConvertBufferDepth(unsigned char *src, int width, int height,
                                  int from_depth, int to_depth);
Image *ConvertToType(Image *img, int type, int depth);
Image *ConvertToBMP(Image *img, int depth);
Image *ConvertToFITS(Image *img, int depth);
LEVELKIT_NORETURN Image *ConvertToPPM(Image *img, int depth);      /* does not return */
Image *ConvertImage(Image *src, int type, int depth);
Image *convert_to_fits(Image *src, int depth);
LEVELKIT_NORETURN Image *convert_to_bmp(Image *src, int depth);    /* does not return */

#ifdef __cplusplus
}
#endif

#endif
