/*
 * Measures a colour map one channel at a time, and builds a colour flat's gains from lookup
 * tables. Both functions ask cfa_channel which channel a pixel belongs to, and both set the marker
 * pixels apart: the first skips them, the second overwrites them once the rows are filled.
 */
#include "gainview/channels.h"

#include <algorithm>
#include <cmath>

#include "fileio/cfa.h"
#include "fileio/fileio.h"
#include "gainmap/gainmap.h"
#include "gainview/measure.h"

void measure_channels(const double *gains, int w, int h, int pattern, ChannelFigures *fig)
{
    const size_t W = static_cast<size_t>(w), H = static_cast<size_t>(h);
    // The corners and the centre as measure_gains takes them.
    const size_t cw = static_cast<size_t>(std::max(1, w / kCornerShare));
    // At least one pixel each way, so that a map smaller than kCornerShare still has corners and a
    // centre.
    const size_t ch = static_cast<size_t>(std::max(1, h / kCornerShare));
    const size_t cx = (W - cw) / 2, cy = (H - ch) / 2;
    double corner_sum[CFA_CHANNELS] = {0, 0, 0}, centre_sum[CFA_CHANNELS] = {0, 0, 0};
    uint64_t corner_n[CFA_CHANNELS] = {0, 0, 0}, centre_n[CFA_CHANNELS] = {0, 0, 0};
    // One channel's gains at a time: at most half the map.
    std::vector<double> values;
    for (int c = 0; c < CFA_CHANNELS; c++) {
        values.clear();
        ChannelFigures &f = fig[c];
        // Clears whatever the caller's entry held, so a channel without gains reports zeros.
        f = ChannelFigures();
        for (size_t y = 0; y < H; y++) {
            const bool corner_row = y < ch || y >= H - ch, centre_row = y >= cy && y < cy + ch;
            for (size_t x = 0; x < W; x++) {
                const size_t k = y * W + x;
                const double g = gains[k];
                // Dropping NaN here also keeps the ordering valid that the extremes and the median
                // depend on.
                if (k < FITS_MARKER_PIXELS || !std::isfinite(g) || cfa_channel(pattern, x, y) != c)
                    continue;
                values.push_back(g);
                if (corner_row && (x < cw || x >= W - cw)) {
                    corner_sum[c] += g;
                    corner_n[c]++;
                }
                if (centre_row && x >= cx && x < cx + cw) {
                    centre_sum[c] += g;
                    centre_n[c]++;
                }
            }
        }
        f.counted = values.size();
        if (values.empty())
            continue;
        // The extremes are copied out before nth_element reorders the values under these
        // iterators.
        const auto [lo, hi] = std::minmax_element(values.begin(), values.end());
        f.min = *lo;
        f.max = *hi;
        const size_t mid = values.size() / 2;
        std::nth_element(values.begin(), values.begin() + static_cast<long>(mid), values.end());
        f.median = values[mid];
        // nth_element leaves nothing above values[mid] in front of it, so the largest of that part
        // is the lower middle value. For 1.0, 1.2, 1.3 and 1.9, mid is 2 and the median (1.2 +
        // 1.3) / 2 = 1.25.
        if (values.size() % 2 == 0)
            f.median = (*std::max_element(values.begin(), values.begin() + static_cast<long>(mid)) + f.median) / 2;
        f.corners_measured = corner_n[c] > 0 && centre_n[c] > 0;
        if (f.corners_measured) {
            f.corners = corner_sum[c] / static_cast<double>(corner_n[c]);
            f.centre = centre_sum[c] / static_cast<double>(centre_n[c]);
        }
    }
}

void colour_flat_gains(const uint16_t *px, int w, int h, int pattern, const double *mean,
                       std::vector<double> *gains)
{
    // One table a channel, end to end, so a pixel costs a lookup instead of formatting and parsing
    // its gain.
    std::vector<double> table(CFA_CHANNELS * kFlatGains);
    for (int c = 0; c < CFA_CHANNELS; c++)
        flat_gain_table(mean[c], table.data() + static_cast<size_t>(c) * kFlatGains);
    const size_t W = static_cast<size_t>(w), H = static_cast<size_t>(h);
    gains->resize(W * H);
    for (size_t y = 0; y < H; y++) {
        // A row alternates between two channels, so the lowest bit of x picks the table. The
        // pattern must be a colour one: a negative channel would point outside the tables.
        const double *t[2] = {table.data() + static_cast<size_t>(cfa_channel(pattern, 0, y)) * kFlatGains,
                              table.data() + static_cast<size_t>(cfa_channel(pattern, 1, y)) * kFlatGains};
        for (size_t x = 0; x < W; x++)
            (*gains)[y * W + x] = t[x & 1][px[y * W + x]];
    }
    // The size test covers a map of a single pixel.
    for (size_t k = 0; k < FITS_MARKER_PIXELS && k < gains->size(); k++)
        (*gains)[k] = 1.0;  // the writer's markers
}
