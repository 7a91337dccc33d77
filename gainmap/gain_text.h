// The gain map's text, written at about the cost of copying its bytes.
#ifndef LEVELKIT_GAINMAP_GAIN_TEXT_H
#define LEVELKIT_GAINMAP_GAIN_TEXT_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <vector>

// Writes the gain lines of pixels 0 to n - 1, one "%f\n" line a pixel:
// pixels 0 and 1 and pixels of value 0 get 1.0, every other pixel
// mean / value. False when a write failed. A frame's mean (0 to 65535)
// takes the fast way, which stops at the first failed write; a mean whose
// lines would not fit its table is written with fprintf.
bool write_gain_lines(FILE *out, const uint16_t *px, size_t n, double mean);
// write_gain_lines for a colour flat, `width` pixels a row, the first row
// seeing `pattern`: each pixel's gain is its channel's mean over its value
// (see GainLineWriter).
bool write_colour_gain_lines(FILE *out, const uint16_t *px, size_t n, size_t width, int pattern,
                             const double *mean);

// Where a GainLineWriter's blocks of text go instead of a stream: bytes
// [0, len) of `block` to be written, in turn; false when that failed. It
// may swap `block` for another vector of the same size and keep this one.
using GainBlockSink = std::function<bool(std::vector<unsigned char> &block, size_t len)>;

// write_gain_lines for a frame that arrives a run of pixels at a time, in
// order from pixel 0: the same bytes, whatever the runs, and handed to the
// stream (or the sink) in the same writes.
class GainLineWriter {
public:
    GainLineWriter(FILE *out, double mean);
    GainLineWriter(const GainBlockSink &sink, double mean);
    // For a colour flat: each pixel's gain is its channel's mean (mean[c]
    // for CFA_RED, CFA_GREEN and CFA_BLUE) over its value. The pixels come
    // in rows of `width`, the first seeing `pattern` (fileio/cfa.h) from
    // the first pixel handed over; CFA_NONE takes mean[CFA_GREEN] for all.
    GainLineWriter(FILE *out, const double *mean, size_t width, int pattern);
    // The lines of the next n pixels; false when a write failed (the
    // writer then writes nothing more).
    bool add(const uint16_t *px, size_t n);
    // Writes what is held; false when this or an earlier write failed.
    bool finish();

private:
    bool flush();
    bool add_plainly(const uint16_t *px, size_t n);
    bool add_colour(const uint16_t *px, size_t n);
    double mean_of(size_t pixel) const;
    FILE *out_;
    GainBlockSink sink_;
    double mean_;
    double channel_mean_[3] = {0, 0, 0};
    size_t width_ = 0;
    int pattern_ = 0;  // CFA_NONE: one mean for every pixel
    bool fit_, ok_ = true;
    size_t next_ = 0;  // index of the next pixel
    std::vector<unsigned char> table_, block_;
    size_t held_ = 0;  // bytes of block_ not yet written
};

#endif
