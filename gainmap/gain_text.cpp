#include "gainmap/gain_text.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "calib/kernel.h"
#include "fileio/cfa.h"
#include "fileio/fileio.h"

namespace {

// A line's text in a slot of 16 bytes, its length in the last byte. The
// largest gain of a frame, 65535 / 1, takes 13 bytes with its LF.
constexpr size_t kSlot = 16;
constexpr size_t kLenByte = kSlot - 1;
constexpr int kLongestLine = 13;
constexpr size_t kValues = 65536;

// Output goes out in blocks of this size: a few hundred writes for the
// largest maps, each far beyond any stdio buffer.
constexpr size_t kOutBlock = size_t{1} << 20;

// False when the line is longer than a frame's gains can make it.
bool put_line(unsigned char *slot, double gain)
{
    char text[64];
    int len = snprintf(text, sizeof text, "%f\n", gain);
    memcpy(slot, text, kLenByte);
    slot[kLenByte] = static_cast<unsigned char>(len);
    return len > 0 && len <= kLongestLine;
}

}  // namespace

GainLineWriter::GainLineWriter(const GainBlockSink &sink, double mean) : GainLineWriter(nullptr, mean)
{
    sink_ = sink;
    // Lines too long for the table are made in the block too.
    block_.resize(kOutBlock + kSlot);
}

GainLineWriter::GainLineWriter(FILE *out, double mean) : out_(out), mean_(mean), table_(kValues * kSlot)
{
    // A 16-bit frame has at most 65536 distinct values, so at most 65536
    // distinct lines: each is formatted once into a table (about 10 ms), and
    // a pixel then costs one 16-byte copy into the output block.
    fit_ = true;
    for (size_t v = 0; v < kValues; v++)
        fit_ = put_line(&table_[v * kSlot], calib::flat_gain(mean, static_cast<double>(v))) && fit_;
    // Room for one more line past the block, so a slot is copied whole.
    if (fit_)
        block_.resize(kOutBlock + kSlot);
}

GainLineWriter::GainLineWriter(FILE *out, const double *mean, size_t width, int pattern)
    : out_(out), mean_(mean[CFA_GREEN]), width_(width), pattern_(width > 0 ? pattern : CFA_NONE)
{
    for (int c = 0; c < CFA_CHANNELS; c++)
        channel_mean_[c] = mean[c];
    if (pattern_ == CFA_NONE) {
        *this = GainLineWriter(out, mean_);
        return;
    }
    // A table for each channel, as for one mean: 3 MiB, about 30 ms.
    table_.resize(CFA_CHANNELS * kValues * kSlot);
    fit_ = true;
    for (int c = 0; c < CFA_CHANNELS; c++) {
        unsigned char *t = &table_[static_cast<size_t>(c) * kValues * kSlot];
        for (size_t v = 0; v < kValues; v++)
            fit_ = put_line(t + v * kSlot, calib::flat_gain(mean[c], static_cast<double>(v))) && fit_;
    }
    if (fit_)
        block_.resize(kOutBlock + kSlot);
}

double GainLineWriter::mean_of(size_t pixel) const
{
    if (pattern_ == CFA_NONE)
        return mean_;
    return channel_mean_[cfa_channel(pattern_, pixel % width_, pixel / width_)];
}

bool GainLineWriter::flush()
{
    if (ok_ && held_ > 0)
        ok_ = sink_ ? sink_(block_, held_) : fwrite(block_.data(), 1, held_, out_) == held_;
    held_ = 0;
    return ok_;
}

// One line a pixel formatted on its own, for a mean no frame has: with
// fprintf into the stream, or into the block for a sink.
bool GainLineWriter::add_plainly(const uint16_t *px, size_t n)
{
    for (size_t i = 0; i < n; i++, next_++) {
        const double gain = next_ < 2 ? 1.0 : calib::flat_gain(mean_of(next_), px[i]);
        if (!sink_) {
            fprintf(out_, "%f\n", gain);
            continue;
        }
        char text[400];
        const size_t len = static_cast<size_t>(snprintf(text, sizeof text, "%f\n", gain));
        if (held_ + len > kOutBlock && !flush())
            return false;
        memcpy(block_.data() + held_, text, len);
        held_ += len;
    }
    if (!sink_)
        ok_ = ferror(out_) == 0;
    return ok_;
}

// add for a colour flat: a row's pixels take two tables in turn, those
// of the channels of its even and odd columns.
bool GainLineWriter::add_colour(const uint16_t *px, size_t n)
{
    const unsigned char *const t = table_.data();
    unsigned char *o = block_.data() + held_;
    for (size_t i = 0; i < n;) {
        const size_t k = next_ + i, x = k % width_, row = k / width_;
        const size_t run = std::min(n - i, width_ - x);
        const unsigned char *table[2];
        for (size_t p = 0; p < 2; p++)
            table[(x + p) & 1] =
                t + static_cast<size_t>(cfa_channel(pattern_, x + p, row)) * kValues * kSlot;
        size_t j = 0;
        // Pixels 0 and 1 carry the writer's markers: 1.0 whatever their value.
        for (; j < run && k + j < FITS_MARKER_PIXELS; j++) {
            memcpy(o, t, kSlot);
            o += t[kLenByte];
        }
        while (j < run) {
            size_t room = static_cast<size_t>(block_.data() + kOutBlock - o) / kLongestLine;
            const size_t stop = std::min(run, j + room);
            for (; j < stop; j++) {
                const unsigned char *slot = table[(x + j) & 1] + static_cast<size_t>(px[i + j]) * kSlot;
                memcpy(o, slot, kSlot);
                o += slot[kLenByte];
            }
            if (o + kLongestLine > block_.data() + kOutBlock) {
                held_ = static_cast<size_t>(o - block_.data());
                if (!flush())
                    return false;
                o = block_.data();
            }
        }
        i += run;
    }
    next_ += n;
    held_ = static_cast<size_t>(o - block_.data());
    return true;
}

bool GainLineWriter::add(const uint16_t *px, size_t n)
{
    if (!ok_)
        return false;
    if (!fit_)
        return add_plainly(px, n);
    if (pattern_ != CFA_NONE)
        return add_colour(px, n);
    const unsigned char *const t = table_.data();
    // A sink may hand back another block: these follow it.
    unsigned char *start = block_.data();
    unsigned char *full = start + kOutBlock;
    unsigned char *o = start + held_;
    // Pixels 0 and 1 carry the writer's markers: 1.0 whatever their value.
    size_t i = 0;
    for (; i < n && next_ + i < FITS_MARKER_PIXELS; i++) {
        memcpy(o, t, kSlot);
        o += t[kLenByte];
    }
    next_ += n;
    while (i < n) {
        // Each pixel adds at most kLongestLine bytes: this many always fit.
        size_t room = static_cast<size_t>(full - o) / kLongestLine;
        size_t stop = i + room < n ? i + room : n;
        for (; i < stop; i++) {
            const unsigned char *slot = t + static_cast<size_t>(px[i]) * kSlot;
            memcpy(o, slot, kSlot);
            o += slot[kLenByte];
        }
        if (o + kLongestLine > full) {
            held_ = static_cast<size_t>(o - start);
            if (!flush())
                return false;
            start = block_.data();
            full = start + kOutBlock;
            o = start;
        }
    }
    held_ = static_cast<size_t>(o - start);
    return true;
}

bool GainLineWriter::finish()
{
    if (!fit_ && !sink_)
        return ok_;
    return flush();
}

bool write_colour_gain_lines(FILE *out, const uint16_t *px, size_t n, size_t width, int pattern,
                             const double *mean)
{
    GainLineWriter w(out, mean, width, pattern);
    return w.add(px, n) && w.finish();
}

bool write_gain_lines(FILE *out, const uint16_t *px, size_t n, double mean)
{
    GainLineWriter w(out, mean);
    return w.add(px, n) && w.finish();
}
