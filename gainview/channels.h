// A colour sensor's gain map channel by channel: the figures of its red,
// green and blue pixels each, and a colour flat's gains as levelmap --cfa
// writes them.
#ifndef LEVELKIT_GAINVIEW_CHANNELS_H
#define LEVELKIT_GAINVIEW_CHANNELS_H

#include <cstddef>
#include <cstdint>
#include <vector>

struct ChannelFigures {
    uint64_t counted = 0;  // gains that take part
    double min = 0, median = 0, max = 0;
    bool corners_measured = false;
    double corners = 0, centre = 0;  // mean gains, in levelview's corners and centre
};

// The figures of each channel (CFA_RED, CFA_GREEN, CFA_BLUE) of a w x h
// map, gain i for pixel i (row 0 at the top), the first row seeing
// `pattern` (fileio/cfa.h) from its first pixel. Pixels 0 and 1 and gains
// that are not finite take no part; medians are exact.
void measure_channels(const double *gains, int w, int h, int pattern, ChannelFigures *fig);

// The gains of a colour flat's w x h pixels (pattern as above): each
// pixel's channel mean (mean[c]) over its value, as levelfix reads them
// back from levelmap --cfa's map; 1 for pixels 0 and 1 and values of 0.
void colour_flat_gains(const uint16_t *px, int w, int h, int pattern, const double *mean,
                       std::vector<double> *gains);

#endif
