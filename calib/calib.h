/* The calibration core: a frame's pixels from its samples, a master bias,
   a master dark and its factor, the gains of a map or a flat, a pedestal
   and the bad pixels, into 16-bit or float samples:

       calibrated = (v - B - k * (D - B)) * g + P

   in double precision; a 16-bit result is clamped to 0..65535 and
   truncated, a float result is the double rounded to float. Everything
   works on samples in memory, so that programs and other callers (a
   Python module) use the same entry points; nothing reads a global
   setting, and every function may run on several threads at once over
   the same masters. Entry points return 1 on success and 0 with the
   reason in `why` (never more than why_size bytes, terminated). */
#ifndef LEVELKIT_CALIB_CALIB_H
#define LEVELKIT_CALIB_CALIB_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Sample types of frames, masters and results. */
enum { CALIB_NONE = 0, CALIB_UINT16 = 1, CALIB_FLOAT32 = 2 };

/* Samples in memory: `height` rows of `width` samples, one after another.
   A plane of type CALIB_NONE is absent. */
typedef struct CalibPlane {
    int type;
    const void *data;
    size_t width, height;
} CalibPlane;

/* A colour filter pattern: pixel (x, y) of a plane (y counted in the
   plane's rows) belongs to channel channel[(y % height) * width + x % width].
   width and height 1 to 4, channels 1 to 16; a null pattern is one
   channel. */
typedef struct CalibPattern {
    int width, height;
    unsigned char channel[16];
    int channels;
} CalibPattern;

/* The pattern of a frame's fileio/cfa.h mosaic (CFA_RGGB ...), as seen
   from the first pixel of its rows in memory: its channels are CFA_RED,
   CFA_GREEN and CFA_BLUE. `top_first`: whether those rows begin with the
   image's top row (the last stored), as the programs load frames.
   CFA_NONE gives one channel. 0 for a pattern of no such name. */
int calib_pattern_from_cfa(int cfa, size_t height, int top_first, CalibPattern *pattern);

/* ------------------------------------------------------------ gains */

enum { CALIB_GAINS_ONE = 0, CALIB_GAINS_MAP = 1, CALIB_GAINS_FLAT = 2 };

/* How a flat's gains are made. CALIB_FLAT_LEVELMAP: as levelmap writes
   them and levelfix reads them back: the mean of pixels 2 onward, each
   gain mean / v rounded to six decimals, a value 0 and pixels 0 and 1
   gain 1 (16-bit flats only). CALIB_FLAT_EXACT: the mean of every pixel
   of the channel, gain mean / v in double, a value 0 (or one that is not
   a number) gain 1. */
enum { CALIB_FLAT_LEVELMAP = 1, CALIB_FLAT_EXACT = 2 };

typedef struct CalibFlatOptions {
    int rule;                     /* CALIB_FLAT_LEVELMAP or CALIB_FLAT_EXACT */
    const CalibPattern *pattern;  /* means per channel; null: one */
} CalibFlatOptions;

/* A gain for every pixel: 1, from a map (a double a pixel, the caller's),
   or from a flat (the caller's samples, which must outlive the gains). */
typedef struct CalibGains {
    int kind;               /* CALIB_GAINS_ONE, _MAP or _FLAT */
    size_t width, height;
    const double *map;      /* CALIB_GAINS_MAP */
    CalibPlane flat;        /* CALIB_GAINS_FLAT */
    int rule;               /* the flat's CALIB_FLAT_ rule */
    CalibPattern pattern;   /* the flat's channels (1 x 1, one channel: none) */
    double mean[16];        /* each channel's mean level */
    double *table;          /* 16-bit flat: gain of value v in channel c at
                               table[c * 65536 + v]; owned */
} CalibGains;

/* The mean level of each channel of a flat under the rule, into
   means[0 .. channels - 1]; 0 for a flat of fewer than three pixels, a
   16-bit-only rule on a float flat, or a channel without a finite mean.
   Samples that are not finite numbers take no part. */
int calib_flat_means(const CalibPlane *flat, const CalibFlatOptions *options, double *means, char *why,
                     size_t why_size);

/* Gains of a map the caller holds (width x height doubles). */
void calib_gains_from_map(const double *map, size_t width, size_t height, CalibGains *gains);
/* The gains a flat gives; 0 where calib_flat_means fails. */
int calib_gains_from_flat(const CalibPlane *flat, const CalibFlatOptions *options, CalibGains *gains,
                          char *why, size_t why_size);
/* The gain of pixel (x, y). */
double calib_gain_at(const CalibGains *gains, size_t x, size_t y);
void calib_free_gains(CalibGains *gains);

/* ------------------------------------------------------------ correction */

typedef struct CalibMasters {
    size_t width, height;
    CalibPlane bias;           /* CALIB_NONE: B = 0 */
    CalibPlane dark;           /* CALIB_NONE: no dark term */
    const CalibGains *gains;   /* null: g = 1 */
} CalibMasters;

typedef struct CalibParams {
    double dark_factor;  /* k */
    double pedestal;     /* P */
    int out_type;        /* CALIB_UINT16 or CALIB_FLOAT32 */
} CalibParams;

/* Checks that the masters fit together (sizes, types); 0 and why. */
int calib_check_masters(const CalibMasters *masters, char *why, size_t why_size);

/* Calibrates row `row` of a frame: `in` holds its `width` samples of
   in_type, `out` receives `width` samples of params->out_type. in and out
   may be the same memory when the types are the same size. Returns the
   number of pixels that came out below zero before the pedestal. It reads
   the masters and writes `out` only: rows of one frame may be calibrated
   on several threads at once, in any order, and give the same samples. */
size_t calib_row(const CalibMasters *masters, const CalibParams *params, size_t row, const void *in,
               int in_type, void *out);

/* calib_row over every row of `frame` into `out` (width x height samples
   of params->out_type). Also counts the pixels that came out below zero
   before the pedestal, in *below_zero when it is not null. */
int calib_frame(const CalibMasters *masters, const CalibParams *params, const CalibPlane *frame,
                void *out, size_t *below_zero, char *why, size_t why_size);

/* ------------------------------------------------------------ dark factor */

/* The dark factor k in [0, 2], in steps of 0.001, whose calibrated frame
   has the least noise: the robust standard deviation (1.4826 x the median
   absolute deviation) of the differences between horizontally
   neighbouring pixels, over a fixed sample of about `samples` pairs
   spread over the frame (0: a default of 2^17; at most every pair). Ties
   go to the factor nearest 1. Needs a dark. */
int calib_optimize_dark(const CalibMasters *masters, const CalibPlane *frame, size_t samples, double *factor,
                        double *noise, char *why, size_t why_size);

/* calib_optimize_dark reads every sampled row of the frame (about 360 rows
   spread over it), so it runs once the whole frame is in memory, before
   any row is calibrated in place; it writes nothing shared and may run
   for several frames on several threads at once. */

/* The noise measure calib_optimize_dark minimises, for one factor. */
double calib_frame_noise(const CalibMasters *masters, const CalibPlane *frame, double factor, size_t samples);

/* ------------------------------------------------------------ bad pixels */

enum { CALIB_BAD_HOT = 0, CALIB_BAD_COLD = 1, CALIB_BAD_DEAD = 2, CALIB_BAD_LISTED = 3, CALIB_BAD_KINDS = 4 };

/* A set of bad pixels of a width x height frame: a bit a pixel, and the
   pixels' indices (y * width + x, y counted in the frame's rows in
   memory) in increasing order. `top_first`: whether row 0 in memory is
   the image's top row (FITS row `height`), as the programs load frames;
   else row 0 is FITS row 1. Each pixel counts once, in the first kind
   that found it (hot, cold, dead, listed). */
typedef struct CalibBadPixels {
    size_t width, height;
    int top_first;
    size_t count;
    size_t *index;
    uint64_t *bits;
    size_t kinds[CALIB_BAD_KINDS];
} CalibBadPixels;

int calib_bad_pixels_init(CalibBadPixels *bad, size_t width, size_t height, int top_first, char *why,
                          size_t why_size);
void calib_bad_pixels_free(CalibBadPixels *bad);
/* Adds pixel (x, y), 0-based in memory order, as `kind`; 1 when new. */
int calib_bad_pixels_add(CalibBadPixels *bad, size_t x, size_t y, int kind);
int calib_bad_pixel_is(const CalibBadPixels *bad, size_t x, size_t y);

typedef struct CalibCosmeticOptions {
    double kappa;   /* hot above median + kappa * sigma, cold below median - kappa * sigma */
    int find_hot_cold;  /* from the dark less the bias */
    int find_dead;      /* from the gains: a flat's pixels at most 10 % of their
                           channel's mean, or a map's gains of 10 or more (or not
                           a number) */
} CalibCosmeticOptions;

/* Finds the hot and cold pixels of D - B (sigma = 1.4826 x the median
   absolute deviation; medians of an even count are the mean of the two
   middle values) and the dead pixels of the gains, into `bad`. The
   figures found go to *median and *sigma when not null. */
int calib_find_bad_pixels(const CalibMasters *masters, const CalibCosmeticOptions *options, CalibBadPixels *bad,
                          double *median, double *sigma, char *why, size_t why_size);

/* A list of bad pixels as text: one "x y" a line, 1-based FITS pixel
   coordinates (x the column, y the row as stored); "#" starts a comment,
   blank lines are skipped. Pixels outside the frame are refused, naming
   the line. Added as CALIB_BAD_LISTED. */
int calib_parse_bad_pixels(const char *text, size_t len, CalibBadPixels *bad, char *why, size_t why_size);
int calib_read_bad_pixels(const char *path, CalibBadPixels *bad, char *why, size_t why_size);
/* The set as such a list, with a comment line first (`comment`, may be
   null); written safely (a new file renamed into place). */
int calib_write_bad_pixels(const char *path, const CalibBadPixels *bad, const char *comment, char *why,
                           size_t why_size);

/* Replaces every bad pixel of `frame` (out_type samples, as calib_frame
   writes them; width x height) by the median of its good neighbours
   among the 8 around it; with a pattern, of the 8 of its own channel one
   pattern period away. A 16-bit median of an even count is the mean of
   the two middle values, truncated. A pixel with no good neighbour is
   kept. The number replaced goes to *replaced when not null. */
void calib_replace_bad_pixels(const CalibBadPixels *bad, const CalibPattern *pattern, void *frame, int type,
                              size_t *replaced);

/* calib_replace_bad_pixels for the bad pixels of rows [y0, y1) alone:
   `frame` still addresses the whole frame from row 0, of which only rows
   y0 - p .. y1 - 1 + p are read (p the pattern's height, 1 without one)
   and only the bad pixels of rows [y0, y1) written. Bands of rows may be
   replaced on several threads at once, each band once the rows it reads
   hold their calibrated values and while no one writes them: a
   replacement reads good pixels only and writes bad ones only, so bands
   do not disturb each other, and the frame comes out as one call over
   every row makes it. */
void calib_replace_bad_pixels_rows(const CalibBadPixels *bad, const CalibPattern *pattern, void *frame, int type,
                                   size_t y0, size_t y1, size_t *replaced);

/* ------------------------------------------------------------ capture cards */

/* A mismatch between a frame's capture card and a master's. */
typedef struct CalibMismatch {
    char keyword[9];
    char frame_value[72];
    char master_value[72];
} CalibMismatch;

enum { CALIB_MASTER_BIAS = 1, CALIB_MASTER_DARK = 2, CALIB_MASTER_FLAT = 3 };

/* Compares the capture cards (80-byte FITS cards) of a frame with a
   master's: EXPTIME (the dark's only, when `check_exptime`; more than 1 %
   apart), CCD-TEMP (more than 2 degrees apart), GAIN, OFFSET, XBINNING and
   YBINNING (different). A card missing on either side is not compared.
   Returns the number of mismatches, at most `max` of them in `out`. */
int calib_compare_cards(const char *frame_cards, int frame_count, const char *master_cards, int master_count,
                        int master, int check_exptime, CalibMismatch *out, int max);

/* A card's value as a number: 1 when the card is there and holds one. */
int calib_card_number(const char *cards, int count, const char *keyword, double *value);

#ifdef __cplusplus
}
#endif

#endif
