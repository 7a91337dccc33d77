/* Colour filter arrays: which colour each pixel of a one-shot colour
   sensor sees, through its 2 x 2 mosaic. */
#ifndef LEVELKIT_FILEIO_CFA_H
#define LEVELKIT_FILEIO_CFA_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A pattern names the 2 x 2 cell from its first stored pixel (FITS pixel
   1, 1), along the first stored row, then the second: RGGB is red at
   (1, 1), green at (2, 1) and (1, 2), blue at (2, 2). CFA_NONE is a
   monochrome frame. */
enum { CFA_NONE = 0, CFA_RGGB = 1, CFA_BGGR = 2, CFA_GRBG = 3, CFA_GBRG = 4 };
/* The channels; both greens of a cell are one channel. */
enum { CFA_RED = 0, CFA_GREEN = 1, CFA_BLUE = 2, CFA_CHANNELS = 3 };

/* The pattern a name gives: RGGB, BGGR, GRBG, GBRG or NONE, in any letter
   case (the value of BAYERPAT, or of a --cfa option). 1, or 0 for any
   other name, *pattern untouched. */
int cfa_parse(const char *name, int *pattern);
/* The upper-case name of a pattern ("NONE" for monochrome), or null. */
const char *cfa_name(int pattern);

/* The pattern seen from another pixel: the cell of `pattern` shifted by
   x_offset columns and y_offset rows (XBAYROFF and YBAYROFF), so that
   pixel (x, y) sees what (x + x_offset, y + y_offset) sees in `pattern`.
   Offsets may be negative; only their parity counts. */
int cfa_shifted(int pattern, long x_offset, long y_offset);

/* The pattern of a FITS header's cards (n x 80 bytes, as read_fits_cards
   gives them): BAYERPAT, shifted by XBAYROFF and YBAYROFF when those are
   there. No BAYERPAT, or BAYERPAT = 'NONE', is monochrome. 1 with the
   pattern; 0 with the reason in `why` (why_size bytes) for a BAYERPAT that
   names no pattern or an offset that is not a whole number. */
int cfa_from_cards(const char *cards, int ncards, int *pattern, char *why, int why_size);
/* The same cards as they stand: the pattern BAYERPAT names (CFA_NONE
   without it) and the offsets (0 without them), not yet applied. 1, or 0
   with the reason as cfa_from_cards gives it. */
int cfa_cards(const char *cards, int ncards, int *named, long *x_offset, long *y_offset, char *why,
              int why_size);
/* The pattern of a frame opened with frame_open (fileio/frame.h), from its
   cards as cfa_from_cards takes them; counted from its first stored row,
   so that rows read top row first (FRAME_ROWS_TOP_FIRST) see
   cfa_top_down(pattern, height). */
struct FrameInfo;
int cfa_of_frame(const struct FrameInfo *frame, int *pattern, char *why, int why_size);
/* The pattern of a frame LoadImage loaded, as cfa_from_cards takes it
   from the file's cards: read again when img->src_fname is a regular
   file, else (a pipe, read once) from the header block the record keeps.
   An image that is not FITS is monochrome. */
struct Image;
int cfa_of_image(const struct Image *img, int *pattern, char *why, int why_size);

/* The channel (CFA_RED, CFA_GREEN or CFA_BLUE) of the pixel in column x
   and row y counted from the first stored pixel, or -1 for CFA_NONE or an
   unknown pattern. */
int cfa_channel(int pattern, size_t x, size_t y);

/* The pattern as seen from the first pixel of a loaded frame's buffer,
   which holds the top row first (the last row stored): the same pattern
   for an odd height, the rows swapped for an even one. Pixel k of such a
   buffer, w wide, is then cfa_channel(cfa_top_down(p, h), k % w, k / w). */
int cfa_top_down(int pattern, size_t height);

#ifdef __cplusplus
}
#endif

#endif
