// What levelview measures in a gain map: the map reduced to the picture's
// size by block averages, and the figures a user checks a flat by. Pixels
// 0 and 1 (the frame's markers) and gains that are not finite take no part
// in either; dead pixels are counted, and take no part in the figures of
// the optics (the corners, the centre, the brightest spot).
#ifndef LEVELKIT_GAINVIEW_MEASURE_H
#define LEVELKIT_GAINVIEW_MEASURE_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "gainview/ranks.h"

// The percentiles the colour scale spans: a few dead pixels do not flatten it.
constexpr double kScaleLow = 0.001, kScaleHigh = 0.999;
// A gain this high marks a dead pixel of the flat: one at most a tenth of
// the flat's mean.
constexpr double kDeadGain = 10;
// Corners and centre: each this share of the frame's width and height.
constexpr int kCornerShare = 20;
// The brightest spot is looked for in cells of about 1/16 of the longest
// side: large enough that a few hot pixels do not move it.
constexpr int kSpotCells = 16;

struct GainFigures {
    uint64_t counted = 0;  // gains that take part
    // Of pixels 2 on: a gain of kDeadGain or more, or not finite; from a
    // flat, also its pixels of 0 (whose gain is 1).
    uint64_t dead = 0;
    double min = 0, median = 0, max = 0;
    double low = 0, high = 0;  // the colour scale's ends
    bool corners_measured = false;
    double corners = 0, centre = 0;  // mean gains
    bool spot_found = false;
    int spot_x = 0, spot_y = 0;  // column and row from the top left
};

// The map reduced by averaging whole blocks of block x block gains (the
// last row and column of blocks may be cut short by the map's edge).
struct ReducedMap {
    int block = 1, cols = 0, rows = 0;
    // rows x cols, top row first; NaN: no gain. Floats: plenty for a
    // colour, and half the room when the map is drawn at full size.
    std::vector<float> means;
};

struct MeasureOptions {
    int longest = 1024;  // the reduced map's longest side at most
    // Blocks a whole number of this many gains a side: 2 for a colour
    // sensor's map, so that every block holds whole 2 x 2 cells and the
    // mosaic draws no checkerboard.
    int block_multiple = 1;
    unsigned threads = 0;  // 0: up to eight, as the machine has
    RankTuning tuning;
};

// The gains of a w x h map, gain i for pixel i (row 0 at the top).
void measure_gains(const double *gains, int w, int h, const MeasureOptions &opt, GainFigures *fig,
                   ReducedMap *map);

// The measuring of a map as its gains arrive, a block at a time in any
// order and on any thread (as the gain reader hands them over): each row
// of blocks of the reduced map is measured, ranks and all, by the take
// that completes it, while its gains are fresh. The figures equal
// measure_gains's whatever the order and the cuts.
class GainMeasure {
public:
    // A gain near position `at` (below the positions given) of the map,
    // for a sample placing the brackets of the ranks; false where none is
    // found. Called from several threads at once, by place_brackets.
    using GainDraw = std::function<bool(size_t at, double *gain)>;
    // The gains are copied into `store`, room for w x h of them, and kept
    // there, should the ranks need a further pass.
    GainMeasure(double *store, int w, int h, const MeasureOptions &opt, const GainDraw &draw, size_t positions);
    // The brackets placed from the sample, on any thread, while the gains
    // are taken: a row of blocks taken before waits for them, and is
    // measured then. finish places them if nothing did.
    void place_brackets();
    // The gains are already all at `gains`; take only says which are ready.
    GainMeasure(const double *gains, int w, int h, const MeasureOptions &opt);
    // Gains kept nowhere: each row of blocks is measured from the gains
    // take is given, a row cut between takes gathered apart first, and
    // the brackets are placed at the first take. A further pass of the
    // ranks calls `again`, which hands every gain of the map over once
    // more, a part at a time, on any threads, or ends the program.
    using Part = std::function<void(size_t first, const double *gains, size_t n)>;
    using GainsAgain = std::function<void(const Part &)>;
    GainMeasure(int w, int h, const MeasureOptions &opt, const GainDraw &draw, size_t positions,
                const GainsAgain &again);
    ~GainMeasure();
    GainMeasure(const GainMeasure &) = delete;
    GainMeasure &operator=(const GainMeasure &) = delete;

    // Gains [first, first + n) of the map; each is given once. False when
    // they lie beyond the map.
    bool take(size_t first, const double *gains, size_t n);
    // The gains in each row of blocks: whole rows of blocks are measured
    // on the taking thread at once.
    size_t band_gains() const;
    // Once every gain was taken.
    void finish(GainFigures *fig, ReducedMap *map);

private:
    void take_unkept(size_t first, const double *gains, size_t n);
    struct Parts;
    std::unique_ptr<Parts> parts_;
};

// The same for a flat frame's pixels, each pixel's gain table[value]
// (flat_gain_table): the exact figures without a gain per pixel in memory.
void measure_flat(const uint16_t *px, const double *table, int w, int h, const MeasureOptions &opt,
                  GainFigures *fig, ReducedMap *map);

#endif
