#include "stack/stack.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <vector>

#include "calib/kernel.h"
#include "fileio/cfa.h"
#include "fileio/cfitsio/frame_cfitsio.h"
#include "fileio/fileio.h"
#include "fileio/frame.h"
#include "fileio/frame_internal.h"
#include "util/platform.h"
#include "util/printable.h"
#include "util/safe_output.h"
#include "util/util.h"

const char *method_name(StackMethod method)
{
    switch (method) {
    case StackMethod::kMedian: return "median";
    case StackMethod::kMean: return "mean";
    case StackMethod::kSigma: return "sigma";
    }
    return "?";
}

std::vector<std::string> stack_history(const StackJob &job, int pattern)
{
    char line[200];
    std::vector<std::string> h;
    if (job.method == StackMethod::kSigma)
        snprintf(line, sizeof line, "levelstack: sigma clipping, kappa %g, of %zu flats", job.kappa,
                 job.flats.size());
    else
        snprintf(line, sizeof line, "levelstack: %s of %zu flats", method_name(job.method),
                 job.flats.size());
    h.push_back(line);
    if (job.normalize && pattern != CFA_NONE)
        h.push_back(std::string("levelstack: flats scaled channel by channel (") + cfa_name(pattern) +
                    ") to their mean levels");
    else
        h.push_back(job.normalize ? "levelstack: flats scaled to their mean level"
                                  : "levelstack: flats not scaled");
    h.push_back(std::string("levelstack: bias ") + (job.bias ? job.bias : "none"));
    return h;
}

namespace {

// Band buffers of all threads together stay within this (the master frame,
// 2 or 4 bytes a pixel, comes on top).
constexpr size_t kBandBudget = size_t{160} << 20;
// A thread's band of every flat should stay in its core's cache from the
// read to the combination: then the many streams of values cost no trips
// to memory. A band is at least one row.
constexpr size_t kBandCached = size_t{512} << 10;

void fail(const char *file, const char *what)
{
    fflush(stdout);
    fprintf(stderr, "levelstack: %s: %s\n", printable(file).c_str(), printable(what).c_str());
}

void set_fault(StackFault *fault, const char *file, std::string what, bool system = false, int error = 0)
{
    if (!fault->what.empty())
        return;  // the first fault is the one reported
    fault->file = file;
    fault->what = std::move(what);
    fault->system = system;
    fault->error = error;
}

// How the inputs are read, as levelbatch reads frames: any FITS file by its
// content, compressed ones through CFITSIO, float frames normalised to
// [0, 1] read x 65535; rows in the file's order, so that a band is one
// read and the colour pattern is the cards' own.
FrameOptions input_options()
{
    FrameOptions fo;
    frame_default_options(&fo);
    fo.row_order = FRAME_ROWS_FILE_ORDER;
    fo.unit = FRAME_UNIT_SCALED;
    fo.compressed = frame_cfitsio_backend();
    return fo;
}

const char kNormalisedNote[] = " (float frame normalised to [0, 1], read x 65535)";

// A flat or the bias: a FITS file read in bands, or a frame in memory.
struct Input {
    const char *name = nullptr;
    FrameInfo *frame = nullptr;
    const void *pixels = nullptr;  // in memory: top row r at pixels + r * stride samples of `type`
    int type = FRAME_U16;
    ptrdiff_t stride = 0;
    size_t width = 0, height = 0;
    // The sum of every value read from the file in this pass (of a float
    // sample, its bits), and in the first: a flat rewritten between the
    // passes must not make a master of neither version.
    std::atomic<uint64_t> sum{0};
    uint64_t first_sum = 0;
    ~Input() { frame_close(frame); }
};

bool open_input(const char *name, Input *in, StackFault *fault)
{
    in->name = name;
    // The system's reasons first, with their numbers (the module raises
    // FileNotFoundError from them); a folder or a device is no flat.
    platform::FileStatus st;
    if (!platform::status(name, &st)) {
        const int error = errno;
        set_fault(fault, name, platform::last_error_text(), true, error);
        return false;
    }
    if (!st.is_regular) {
        set_fault(fault, name, "not a regular file", true);
        return false;
    }
    if (!platform::can_read(name)) {
        const int error = errno;
        set_fault(fault, name, platform::last_error_text(), true, error);
        return false;
    }
    const FrameOptions fo = input_options();
    char why[512];
    in->frame = frame_open(name, &fo, why, sizeof why);
    if (!in->frame) {
        set_fault(fault, name, why);
        return false;
    }
    in->width = in->frame->width;
    in->height = in->frame->height;
    return true;
}

// The first flat's capture cards, then the master's HISTORY cards (the
// writer leaves out the structural ones); false when a HISTORY card
// cannot be made.
bool master_cards(const FrameInfo *first, const std::vector<std::string> &history, std::string *cards)
{
    cards->assign(first->cards ? first->cards : "", static_cast<size_t>(first->ncards) * 80);
    for (const std::string &text : history) {
        char *h = nullptr;
        int nh = 0;
        if (!make_history_cards(text.c_str(), &h, &nh))
            return false;
        cards->append(h, static_cast<size_t>(nh) * 80);
        free(h);
    }
    return true;
}

// Bands handed out one at a time to the threads, and the first fault any
// of them met.
class Bands {
public:
    Bands(int height, int rows) : height_(height), rows_(rows), count_((height + rows - 1) / rows) {}
    int count() const { return count_; }
    // The next band's first row and row count; false when none is left or
    // a thread failed.
    bool next(int *first, int *rows)
    {
        int b = next_++;
        if (b >= count_ || failed_)
            return false;
        *first = b * rows_;
        *rows = std::min(rows_, height_ - *first);
        return true;
    }
    void fail(const char *file, const std::string &why)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!failed_) {
            failed_file_ = file;
            why_ = why;
        }
        failed_ = true;
    }
    const char *failed_file() const { return failed_ ? failed_file_ : nullptr; }
    std::string why() const { return why_.empty() ? "cannot be read" : "cannot be read: " + why_; }

private:
    const int height_, rows_, count_;
    std::atomic<int> next_{0};
    std::atomic<bool> failed_{false};
    std::mutex mutex_;
    const char *failed_file_ = nullptr;
    std::string why_;
};

// Runs work(t) on `threads` threads and waits; the caller's thread is one of
// them. Each thread reads a band of every flat and combines it while the
// others read theirs, so reading overlaps combining.
template <typename Work>
void run_threads(int threads, Work work)
{
    std::vector<std::thread> pool;
    for (int t = 1; t < threads; t++) {
        try {
            pool.emplace_back(work, t);
        } catch (const std::system_error &) {
            break;  // fewer threads: the bands are shared out all the same
        }
    }
    work(0);
    for (auto &th : pool)
        th.join();
}

// The share of bands done, on standard error when it is a terminal.
class Progress {
public:
    Progress(int total, bool shown) : total_(total), shown_(shown && platform::is_terminal(stderr)) {}
    void step()
    {
        if (!shown_)
            return;
        int d = ++done_;
        int pct = static_cast<int>(100LL * d / total_);
        int last = last_.exchange(pct);
        if (pct != last)
            fprintf(stderr, "\rlevelstack: %3d%%", pct);
    }
    // Clears the progress line, before a line of output or at the end.
    void clear()
    {
        if (shown_) {
            fprintf(stderr, "\r                 \r");
            last_ = -1;
        }
    }

private:
    const int total_;
    const bool shown_;
    std::atomic<int> done_{0}, last_{-1};
};

struct Plan {
    int threads;
    int rows;  // per band
};

// Threads and band height so that every thread's bands fit the budget.
Plan plan(int wanted_threads, size_t frames, int width, int height, size_t sample_bytes)
{
    size_t row_bytes = frames * static_cast<size_t>(width) * sample_bytes;
    int threads = std::max(1, wanted_threads);
    size_t per_thread = kBandBudget / static_cast<size_t>(threads);
    if (per_thread < row_bytes) {
        threads = static_cast<int>(std::max<size_t>(1, kBandBudget / row_bytes));
        per_thread = kBandBudget / static_cast<size_t>(threads);
    }
    size_t fit = std::min(per_thread, kBandCached) / row_bytes;
    int rows = static_cast<int>(std::min<size_t>(static_cast<size_t>(height), std::max<size_t>(1, fit)));
    // Enough bands for every thread to have several.
    int balanced = std::max(1, height / (4 * threads));
    return {threads, std::min(rows, balanced)};
}

template <typename T>
constexpr int sample_type()
{
    return std::is_same_v<T, float> ? FRAME_F32 : FRAME_U16;
}

// What a band's values add to an input's sum: the values of 16-bit
// samples, the bits of float ones.
inline uint64_t band_sum(const uint16_t *v, size_t n)
{
    uint64_t s = 0;
    for (size_t i = 0; i < n; i++)
        s += v[i];
    return s;
}
inline uint64_t band_sum(const float *v, size_t n)
{
    uint64_t s = 0;
    for (size_t i = 0; i < n; i++) {
        uint32_t bits;
        memcpy(&bits, v + i, sizeof bits);
        s += bits;
    }
    return s;
}

// The inputs of a run, read and checked, and how the work is shared out.
// Bands count rows in the file's order (the first stored row is row 0).
struct Stack {
    const StackJob &job;
    std::vector<std::unique_ptr<Input>> flats;
    std::unique_ptr<Input> bias;
    int w = 0, h = 0;
    size_t npix = 0;
    bool floats = false;         // a float master: the values as combined, a bias difference below 0 kept
    bool float_samples = false;  // every band read as floats (else as 16-bit values)
    Plan plan = {1, 1};
    std::unique_ptr<Progress> progress;
    int pattern = CFA_NONE;  // of the stored frames
    StackFault fault;

    explicit Stack(const StackJob &j) : job(j) {}
    size_t count() const { return flats.size(); }
    // Reads a band of one input, a file's values added to its sum when it
    // is read twice; a failure stops every thread.
    template <typename T>
    bool read(Input &in, int first, int rows, T *buf, Bands &bands) const
    {
        const size_t row = static_cast<size_t>(w);
        if (in.pixels) {
            // Top row first in memory: file row y is top row h - 1 - y.
            for (int r = 0; r < rows; r++) {
                const ptrdiff_t top = h - 1 - (first + r);
                T *dest = buf + static_cast<size_t>(r) * row;
                if (in.type == FRAME_U16) {
                    const uint16_t *src = static_cast<const uint16_t *>(in.pixels) + top * in.stride;
                    if constexpr (std::is_same_v<T, uint16_t>)
                        memcpy(dest, src, row * sizeof(T));
                    else
                        for (size_t x = 0; x < row; x++)
                            dest[x] = src[x];
                } else if constexpr (std::is_same_v<T, float>) {
                    memcpy(dest, static_cast<const float *>(in.pixels) + top * in.stride, row * sizeof(T));
                }
            }
            return true;
        }
        char why[512];
        if (frame_read_rows(in.frame, static_cast<size_t>(first), static_cast<size_t>(rows), sample_type<T>(), buf,
                            why, sizeof why)) {
            if (job.normalize)
                in.sum += band_sum(buf, static_cast<size_t>(rows) * row);
            return true;
        }
        bands.fail(in.name, why);
        return false;
    }
    std::vector<Input *> inputs() const
    {
        std::vector<Input *> all;
        for (const auto &f : flats)
            all.push_back(f.get());
        if (bias)
            all.push_back(bias.get());
        return all;
    }
    void fail(const char *file, const char *what) { set_fault(&fault, file, what); }
};

// Opens every input and checks its header and size, or takes the frames
// in memory; decides whether the run combines floats. False with the fault
// in st.fault.
bool open_inputs(Stack &st, const std::vector<StackFrame> &frames)
{
    const StackJob &job = st.job;
    std::vector<StackFrame> inputs = frames;
    if (inputs.empty()) {
        for (const char *name : job.flats)
            inputs.push_back({name, nullptr, FRAME_U16, 0, 0, 0});
        if (job.bias)
            inputs.push_back({job.bias, nullptr, FRAME_U16, 0, 0, 0});
    }
    const size_t nflats = frames.empty() ? job.flats.size() : frames.size() - (job.bias ? 1 : 0);
    if (nflats == 0 || nflats > inputs.size()) {
        st.fail("(no frames)", "a master needs frames to combine");
        return false;
    }
    for (size_t i = 0; i < inputs.size(); i++) {
        const char *name = inputs[i].name;
        auto in = std::make_unique<Input>();
        if (inputs[i].pixels) {
            if (inputs[i].width <= 0 || inputs[i].height <= 0 || inputs[i].width > INT_MAX / inputs[i].height ||
                (inputs[i].type != FRAME_U16 && inputs[i].type != FRAME_F32)) {
                st.fail(name, inputs[i].width <= 0 || inputs[i].height <= 0 || inputs[i].width > INT_MAX / inputs[i].height
                                  ? "image size is not supported"
                                  : "samples of no type a master is made from");
                return false;
            }
            in->name = name;
            in->pixels = inputs[i].pixels;
            in->type = inputs[i].type;
            in->stride = inputs[i].stride;
            in->width = static_cast<size_t>(inputs[i].width);
            in->height = static_cast<size_t>(inputs[i].height);
            st.float_samples = st.float_samples || in->type == FRAME_F32;
        } else {
            if (!open_input(name, in.get(), &st.fault))
                return false;
            if (in->width > static_cast<size_t>(INT_MAX) || in->height > static_cast<size_t>(INT_MAX) / in->width) {
                st.fail(name, "image size is not supported");
                return false;
            }
            st.float_samples = st.float_samples || !frame_has_16bit_integers(in->frame);
        }
        const Input &first = st.flats.empty() ? *in : *st.flats[0];
        if (in->width != first.width || in->height != first.height) {
            char what[160];
            snprintf(what, sizeof what, "%zu x %zu, not the first flat's %zu x %zu", in->width, in->height,
                     first.width, first.height);
            st.fail(name, what);
            return false;
        }
        if (st.flats.size() == nflats)
            st.bias = std::move(in);
        else
            st.flats.push_back(std::move(in));
    }
    // 16-bit values are read as such for a float master too: they convert
    // exactly, in half the room.
    st.floats = st.float_samples || job.float_output;
    st.w = static_cast<int>(st.flats[0]->width);
    st.h = static_cast<int>(st.flats[0]->height);
    st.npix = static_cast<size_t>(st.w) * static_cast<size_t>(st.h);
    if (st.npix < 3) {
        st.fail(st.flats[0]->name, "a frame of fewer than 3 pixels");
        return false;
    }
    return true;
}

// The flats' colour pattern: --cfa's, or every flat's BAYERPAT, which must
// agree (a frame in memory has none). False with the fault in st.fault.
bool flat_pattern(Stack &st)
{
    if (st.job.cfa >= 0) {
        st.pattern = st.job.cfa;
    } else {
        for (size_t j = 0; j < st.count(); j++) {
            const Input &in = *st.flats[j];
            int p = CFA_NONE;
            char why[200];
            if (in.frame && !cfa_from_cards(in.frame->cards, in.frame->ncards, &p, why, sizeof why)) {
                st.fail(in.name, (printable(why) + "; --cfa gives the pattern").c_str());
                return false;
            }
            if (j > 0 && p != st.pattern) {
                const std::string what = std::string("colour pattern ") + cfa_name(p) + ", not the first flat's " +
                                         cfa_name(st.pattern);
                st.fail(in.name, what.c_str());
                return false;
            }
            st.pattern = p;
        }
    }
    return true;
}

// The channel of each pixel of a band from file row `first` on, a row at a
// time: what a colour flat's levels and scales are taken by.
void band_channels(const Stack &st, int first, int rows, std::vector<unsigned char> *channel)
{
    const size_t w = static_cast<size_t>(st.w);
    channel->resize(static_cast<size_t>(rows) * w);
    for (int r = 0; r < rows; r++)
        for (size_t x = 0; x < w; x++)
            (*channel)[static_cast<size_t>(r) * w + x] =
                static_cast<unsigned char>(cfa_channel(st.pattern, x, static_cast<size_t>(first + r)));
}

// The sums and counts of one row's finite values of x - b (b may be null),
// those of even columns and of odd ones apart (a colour row alternates two
// channels). Eight sums in double, each exact for any real flat's values
// (24-bit samples of a few thousand columns), in a fixed order: the result
// is the same however the rows are shared out.
void row_sums(const float *x, const float *b, size_t n, double sum[2], uint64_t count[2])
{
    constexpr size_t K = 8;
    double s[K] = {0, 0, 0, 0, 0, 0, 0, 0};
    uint64_t c[K] = {0, 0, 0, 0, 0, 0, 0, 0};
    size_t i = 0;
    if (b) {
        for (; i + K <= n; i += K)
            for (size_t k = 0; k < K; k++) {
                const double v = static_cast<double>(x[i + k]) - static_cast<double>(b[i + k]);
                const bool finite = v - v == 0;  // not for not-a-number or an infinity
                s[k] += finite ? v : 0.0;
                c[k] += finite;
            }
    } else {
        for (; i + K <= n; i += K)
            for (size_t k = 0; k < K; k++) {
                const double v = static_cast<double>(x[i + k]);
                const bool finite = v - v == 0;
                s[k] += finite ? v : 0.0;
                c[k] += finite;
            }
    }
    for (; i < n; i++) {
        const double v = static_cast<double>(x[i]) - (b ? static_cast<double>(b[i]) : 0.0);
        const bool finite = v - v == 0;
        s[i % 2] += finite ? v : 0.0;  // K is even: lane k holds columns of k's parity
        c[i % 2] += finite;
    }
    sum[0] = (s[0] + s[2]) + (s[4] + s[6]);
    sum[1] = (s[1] + s[3]) + (s[5] + s[7]);
    count[0] = c[0] + c[2] + c[4] + c[6];
    count[1] = c[1] + c[3] + c[5] + c[7];
}

// A level that scales: a positive number.
bool check_level(Stack &st, size_t j, size_t c, double m)
{
    if (m > 0 && std::isfinite(m))
        return true;
    std::string what = "mean level ";
    if (m == 0) {
        what += "0";
    } else {
        char text[40];
        snprintf(text, sizeof text, "%g", m);
        what += text;
    }
    if (st.pattern != CFA_NONE)
        what += std::string(" in the ") + "RGB"[c] + " channel";
    st.fail(st.flats[j]->name, (what + ": cannot be scaled").c_str());
    return false;
}

// Each flat's mean level M_j over every pixel (less the bias), one a
// channel for a colour flat: level[j * 3 + c]. 16-bit values add up
// exactly, in any order. Float ones (not-a-number and infinite values
// left out) add up a row at a time (row_sums), and the rows in long
// double in order, so that the level does not depend on the threads.
// False with the fault in st.fault.
template <typename T>
bool flat_levels(Stack &st, std::vector<double> *level)
{
    constexpr bool kFloat = std::is_same_v<T, float>;
    const size_t nflats = st.count(), row = static_cast<size_t>(st.w), height = static_cast<size_t>(st.h);
    const bool colour = st.pattern != CFA_NONE;
    const size_t per_flat = colour ? CFA_CHANNELS : 1;
    Bands bands(st.h, st.plan.rows);
    std::vector<std::vector<int64_t>> sums(kFloat ? 0 : static_cast<size_t>(st.plan.threads),
                                           std::vector<int64_t>(nflats * per_flat, 0));
    // Floats: each row's sums and counts, [(y * nflats + j) * per_flat + c].
    std::vector<long double> sums_of_rows(kFloat ? height * nflats * per_flat : 0, 0);
    std::vector<uint64_t> counts_of_rows(kFloat ? height * nflats * per_flat : 0, 0);
    uint64_t counted[CFA_CHANNELS] = {0, 0, 0};
    std::mutex counting;
    auto work = [&](int t) {
        const size_t band = static_cast<size_t>(st.plan.rows) * row;
        std::vector<T> b(st.bias ? band : 0), f(band);
        std::vector<unsigned char> channel;
        int first, rows;
        while (bands.next(&first, &rows)) {
            const size_t n = static_cast<size_t>(rows) * row;
            if (st.bias && !st.read(*st.bias, first, rows, b.data(), bands))
                return;
            if (colour) {
                band_channels(st, first, rows, &channel);
                if constexpr (!kFloat) {
                    uint64_t c[CFA_CHANNELS] = {0, 0, 0};
                    for (size_t i = 0; i < n; i++)
                        c[channel[i]]++;
                    std::lock_guard<std::mutex> hold(counting);
                    for (size_t k = 0; k < CFA_CHANNELS; k++)
                        counted[k] += c[k];
                }
            }
            for (size_t j = 0; j < nflats; j++) {
                if (!st.read(*st.flats[j], first, rows, f.data(), bands))
                    return;
                if constexpr (kFloat) {
                    // A sample that is no finite number takes no part.
                    for (int r = 0; r < rows; r++) {
                        const size_t i = static_cast<size_t>(r) * row;
                        double s[2];
                        uint64_t c[2];
                        row_sums(f.data() + i, st.bias ? b.data() + i : nullptr, row, s, c);
                        const size_t at = ((static_cast<size_t>(first + r)) * nflats + j) * per_flat;
                        for (size_t parity = 0; parity < 2; parity++) {
                            // The channel of the row's even or odd columns.
                            const size_t k = colour && parity < row ? channel[i + parity] : 0;
                            sums_of_rows[at + k] += s[parity];
                            counts_of_rows[at + k] += c[parity];
                        }
                    }
                } else if (st.bias && st.floats) {
                    // A float master keeps a difference below 0.
                    int64_t s[CFA_CHANNELS] = {0, 0, 0};
                    for (size_t i = 0; i < n; i++)
                        s[colour ? channel[i] : 0] += static_cast<int>(f[i]) - static_cast<int>(b[i]);
                    for (size_t k = 0; k < per_flat; k++)
                        sums[static_cast<size_t>(t)][j * per_flat + k] += s[k];
                } else {
                    int64_t s[CFA_CHANNELS] = {0, 0, 0};
                    for (size_t i = 0; i < n; i++) {
                        const unsigned v = st.bias ? calib::less_dark(f[i], b[i]) : f[i];
                        s[colour ? channel[i] : 0] += v;
                    }
                    for (size_t k = 0; k < per_flat; k++)
                        sums[static_cast<size_t>(t)][j * per_flat + k] += s[k];
                }
            }
            st.progress->step();
        }
    };
    run_threads(st.plan.threads, work);
    if (const char *bad = bands.failed_file()) {
        st.fail(bad, bands.why().c_str());
        return false;
    }
    if (!colour)
        counted[0] = st.npix;
    level->assign(nflats * per_flat, 0);
    for (size_t j = 0; j < nflats; j++) {
        for (size_t k = 0; k < per_flat; k++) {
            double &m = (*level)[j * per_flat + k];
            if constexpr (kFloat) {
                long double s = 0;
                uint64_t c = 0;
                for (size_t y = 0; y < height; y++) {
                    s += sums_of_rows[(y * nflats + j) * per_flat + k];
                    c += counts_of_rows[(y * nflats + j) * per_flat + k];
                }
                m = c ? static_cast<double>(s) / static_cast<double>(c) : 0;
            } else {
                int64_t s = 0;
                for (const auto &ts : sums)
                    s += ts[j * per_flat + k];
                m = counted[k] ? static_cast<double>(s) / static_cast<double>(counted[k]) : 0;
            }
            if (!check_level(st, j, k, m))
                return false;
        }
    }
    return true;
}

// Where file row y of the master goes.
template <typename T>
T *master_row(T *top, ptrdiff_t stride, int h, int y)
{
    return top + static_cast<ptrdiff_t>(h - 1 - y) * stride;
}

// Every band of every flat, combined pixel block by pixel block into the
// master; counts the values sigma clipping dropped. False with the fault in
// st.fault.
template <typename T>
bool combine_bands(Stack &st, const std::vector<double> &scale, const StackMaster &master, uint64_t *rejected)
{
    constexpr bool kFloat = std::is_same_v<T, float>;
    const size_t nflats = st.count(), row = static_cast<size_t>(st.w);
    Bands bands(st.h, st.plan.rows);
    std::vector<uint64_t> dropped(static_cast<size_t>(st.plan.threads), 0);
    auto work = [&](int t) {
        constexpr int L = Combiner::kLanes;
        const size_t band = static_cast<size_t>(st.plan.rows) * row;
        std::vector<T> b(st.bias ? band : 0), f(band * nflats);
        std::vector<const T *> frames(nflats);
        for (size_t j = 0; j < nflats; j++)
            frames[j] = f.data() + j * band;
        Combiner combiner(st.job.method, static_cast<int>(nflats), st.job.kappa);
        const bool colour = st.pattern != CFA_NONE;
        // 16-bit values less a bias for a float master: differences below 0 kept.
        const bool unclamped = !kFloat && st.floats && st.bias;
        const bool lanes = colour || kFloat || unclamped;
        std::vector<double> values(nflats * L), lane_scale(lanes ? nflats * L : 0);
        if (lanes && !colour)
            for (size_t j = 0; j < nflats; j++)
                std::fill(lane_scale.begin() + static_cast<ptrdiff_t>(j * L),
                          lane_scale.begin() + static_cast<ptrdiff_t>((j + 1) * L), scale[j]);
        std::vector<unsigned char> channel;
        double result[L];
        bool undefined[L];
        // The master's rows where they lie in the file's order next to each
        // other, else a band of them here first.
        const bool direct = master.stride == -static_cast<ptrdiff_t>(row);
        std::vector<uint16_t> u16(direct || !master.u16 ? 0 : band);
        std::vector<float> f32(direct || !master.f32 ? 0 : band);
        int first, rows;
        while (bands.next(&first, &rows)) {
            if (colour)
                band_channels(st, first, rows, &channel);
            if (st.bias && !st.read(*st.bias, first, rows, b.data(), bands))
                return;
            for (size_t j = 0; j < nflats; j++)
                if (!st.read(*st.flats[j], first, rows, f.data() + j * band, bands))
                    return;
            const size_t n = static_cast<size_t>(rows) * row;
            // Band row r + 1 follows band row r in a direct master.
            uint16_t *dest16 = !master.u16 ? nullptr
                               : direct    ? master_row(master.u16, master.stride, st.h, first)
                                           : u16.data();
            float *destf = !master.f32 ? nullptr
                           : direct    ? master_row(master.f32, master.stride, st.h, first)
                                       : f32.data();
            for (size_t x0 = 0; x0 < n; x0 += L) {
                const int count = static_cast<int>(std::min<size_t>(L, n - x0));
                if (colour) {
                    // Each pixel takes its channel's scale: scale[j * 3 + c].
                    for (size_t j = 0; j < nflats; j++)
                        for (int q = 0; q < count; q++)
                            lane_scale[j * L + static_cast<size_t>(q)] =
                                scale[j * CFA_CHANNELS + channel[x0 + static_cast<size_t>(q)]];
                }
                if constexpr (kFloat) {
                    load_float_block(frames.data(), st.bias ? b.data() : nullptr, lane_scale.data(),
                                     static_cast<int>(nflats), x0, count, values.data());
                    // A pixel with a sample that is not a number has no value.
                    for (int q = 0; q < L; q++)
                        undefined[q] = false;
                    for (size_t j = 0; j < nflats; j++)
                        for (int q = 0; q < count; q++)
                            undefined[q] |= std::isnan(values[j * L + static_cast<size_t>(q)]);
                } else if (unclamped) {
                    load_block_less_bias(frames.data(), b.data(), lane_scale.data(), static_cast<int>(nflats), x0,
                                         count, values.data());
                } else if (!colour) {
                    load_block(frames.data(), st.bias ? b.data() : nullptr, scale.data(), static_cast<int>(nflats),
                               x0, count, values.data());
                } else {
                    load_block_lanes(frames.data(), st.bias ? b.data() : nullptr, lane_scale.data(),
                                     static_cast<int>(nflats), x0, count, values.data());
                }
                dropped[static_cast<size_t>(t)] += combiner.combine(values.data(), count, result);
                if constexpr (kFloat) {
                    for (int q = 0; q < count; q++)
                        if (undefined[q])
                            result[q] = std::numeric_limits<double>::quiet_NaN();
                    if (dest16)
                        for (int q = 0; q < count; q++)
                            if (std::isnan(result[q]))
                                result[q] = 0;  // a 16-bit master has no not-a-number
                }
                if (dest16)
                    store_block(result, count, dest16 + x0);
                else
                    for (int q = 0; q < count; q++)
                        destf[x0 + static_cast<size_t>(q)] = static_cast<float>(result[q]);
            }
            for (int r = 0; r < rows && !direct; r++) {
                const size_t at = static_cast<size_t>(r) * row;
                if (master.u16)
                    memcpy(master_row(master.u16, master.stride, st.h, first + r), u16.data() + at, row * 2);
                else
                    memcpy(master_row(master.f32, master.stride, st.h, first + r), f32.data() + at, row * 4);
            }
            st.progress->step();
        }
    };
    run_threads(st.plan.threads, work);
    st.progress->clear();
    if (const char *bad = bands.failed_file()) {
        st.fail(bad, bands.why().c_str());
        return false;
    }
    if (st.job.normalize)
        for (Input *in : st.inputs())
            if (in->sum != in->first_sum) {
                st.fail(in->name, "changed while it was read");
                return false;
            }
    *rejected = 0;
    for (uint64_t d : dropped)
        *rejected += d;
    return true;
}

bool combine(Stack &st, const std::vector<double> &scale, const StackMaster &master, uint64_t *rejected)
{
    return st.float_samples ? combine_bands<float>(st, scale, master, rejected)
                            : combine_bands<uint16_t>(st, scale, master, rejected);
}

// Whether a float file is read normalised: decided by the reader's first
// read, a scan of the whole file.
bool normalised(Input &in)
{
    if (!in.frame || in.frame->bitpix > 0)
        return false;
    if (in.frame->normalised == -1) {
        float v;
        char why[256];
        if (in.frame->width == 1)
            frame_read_rows(in.frame, 0, 1, FRAME_F32, &v, why, sizeof why);
        else {
            std::vector<float> first(in.frame->width);
            frame_read_rows(in.frame, 0, 1, FRAME_F32, first.data(), why, sizeof why);
        }
    }
    return in.frame->normalised == 1;
}

// Has the reader decide, for every float file, whether it is normalised,
// the files shared out among the threads: each file is scanned once, before
// the bands of it are read on several threads at once.
void decide_units(Stack &st)
{
    std::vector<Input *> floats;
    for (Input *in : st.inputs())
        if (in->frame && in->frame->bitpix < 0)
            floats.push_back(in);
    std::atomic<size_t> next{0};
    run_threads(std::min(st.plan.threads, static_cast<int>(floats.size())), [&](int) {
        for (size_t k; (k = next++) < floats.size();)
            normalised(*floats[k]);
    });
}

// The run after the inputs are open: the plan, each flat's levels (one a
// channel for a colour flat: level[j * 3 + c]) and scales, the combination
// into `master` when it is given. False with the fault in st.fault.
bool stack_opened(Stack &st, bool progress, std::vector<double> *level, std::vector<double> *scale,
                  const StackMaster &master, uint64_t *rejected)
{
    const StackJob &job = st.job;
    const size_t nflats = st.count();
    const int wanted = job.threads > 0 ? job.threads : static_cast<int>(platform::usable_cores());
    st.plan = plan(wanted, nflats + (st.bias ? 1 : 0), st.w, st.h, st.float_samples ? 4 : 2);
    st.progress = std::make_unique<Progress>((job.normalize ? 2 : 1) * ((st.h + st.plan.rows - 1) / st.plan.rows),
                                             progress);

    // f_j = M / M_j, M the sum of the M_j in input order over their number;
    // for a colour flat, channel by channel: dusk flats change colour from
    // one to the next.
    if (st.float_samples)
        decide_units(st);
    const size_t per_flat = st.pattern != CFA_NONE ? CFA_CHANNELS : 1;
    scale->assign(nflats * per_flat, 1.0);
    if (job.normalize) {
        if (!(st.float_samples ? flat_levels<float>(st, level) : flat_levels<uint16_t>(st, level)))
            return false;
        for (Input *in : st.inputs())
            in->first_sum = in->sum.exchange(0);
        platform::stop_for_test("levelstack-between-readings");
        for (size_t k = 0; k < per_flat; k++) {
            double total = 0;
            for (size_t j = 0; j < nflats; j++)
                total += (*level)[j * per_flat + k];
            const double mean = total / static_cast<double>(nflats);
            for (size_t j = 0; j < nflats; j++)
                (*scale)[j * per_flat + k] = mean / (*level)[j * per_flat + k];
        }
    }
    st.progress->clear();
    if (!master.u16 && !master.f32)
        return true;
    return combine(st, *scale, master, rejected);
}

}  // namespace

bool stack_frames(const StackJob &job, const std::vector<StackFrame> &frames, const StackPlace &place,
                  uint64_t *rejected, StackFault *fault)
{
    Stack st(job);
    uint64_t dropped = 0;
    std::vector<double> level, scale;
    StackMaster master = {nullptr, nullptr, 0};
    bool done = open_inputs(st, frames) && flat_pattern(st);
    if (done && !place(st.w, st.h, &master)) {
        st.fail(st.flats[0]->name, "no memory for the master");
        done = false;
    }
    done = done && stack_opened(st, false, &level, &scale, master, &dropped);
    if (rejected)
        *rejected = dropped;
    if (!done)
        *fault = st.fault;
    return done;
}

int run_stack(const StackJob &job)
{
    for (const char *in : job.flats)
        if (platform::same_file(job.output, in)) {
            fail(job.output, "is one of the inputs");
            return 1;
        }
    if (job.bias && platform::same_file(job.output, job.bias)) {
        fail(job.output, "is one of the inputs");
        return 1;
    }

    // Every header is read and checked before anything is written.
    Stack st(job);
    std::string cards;
    if (!open_inputs(st, {}) || !flat_pattern(st)) {
        fail(st.fault.file.c_str(), st.fault.what.c_str());
        return 1;
    }
    const bool colour = st.pattern != CFA_NONE;
    if (!master_cards(st.flats[0]->frame, stack_history(job, st.pattern), &cards)) {
        fail(st.flats[0]->name, "its cards cannot be carried");
        return 1;
    }
    SafeOutput out;
    if (!out.open(job.output, SafeOutput::kResolveLink)) {
        fail(job.output, out.reason().c_str());
        return 1;
    }

    const size_t nflats = st.count();
    std::vector<double> level, scale;
    if (!stack_opened(st, true, &level, &scale, {nullptr, nullptr, 0}, nullptr)) {
        fail(st.fault.file.c_str(), st.fault.what.c_str());
        return 1;
    }
    if (st.bias)
        printf("%s: %d x %d, bias%s\n", printable(st.bias->name).c_str(), st.w, st.h,
               normalised(*st.bias) ? kNormalisedNote : "");
    for (size_t j = 0; j < nflats; j++) {
        const char *note = normalised(*st.flats[j]) ? kNormalisedNote : "";
        if (job.normalize && colour)
            printf("%s: %d x %d, mean R %.2f G %.2f B %.2f, scale R %.6f G %.6f B %.6f%s\n",
                   printable(st.flats[j]->name).c_str(), st.w, st.h, level[3 * j], level[3 * j + 1],
                   level[3 * j + 2], scale[3 * j], scale[3 * j + 1], scale[3 * j + 2], note);
        else if (job.normalize)
            printf("%s: %d x %d, mean %.2f, scale %.6f%s\n", printable(st.flats[j]->name).c_str(), st.w, st.h,
                   level[j], scale[j], note);
        else
            printf("%s: %d x %d%s\n", printable(st.flats[j]->name).c_str(), st.w, st.h, note);
    }
    fflush(stdout);

    // The master in the file's row order, 2 bytes a pixel or 4 for floats.
    const size_t bytes = st.npix * (st.floats ? 4 : 2);
    std::unique_ptr<void, void (*)(void *)> buffer(malloc(bytes), free);
    if (!buffer) {
        fail(job.output, "no memory for the master");
        return 1;
    }
    const size_t w = static_cast<size_t>(st.w), last = static_cast<size_t>(st.h - 1) * w;
    StackMaster master = {nullptr, nullptr, -static_cast<ptrdiff_t>(w)};
    if (st.floats)
        master.f32 = static_cast<float *>(buffer.get()) + last;
    else
        master.u16 = static_cast<uint16_t *>(buffer.get()) + last;
    uint64_t rejected = 0;
    if (!combine(st, scale, master, &rejected)) {
        fail(st.fault.file.c_str(), st.fault.what.c_str());
        return 1;
    }

    // The mean level levelbatch --flat sees: every pixel (of a float
    // master, every finite one).
    double mean = 0;
    if (st.floats) {
        const float *m = static_cast<const float *>(buffer.get());
        long double sum = 0;
        size_t counted = 0;
        for (size_t i = 0; i < st.npix; i++)
            if (std::isfinite(m[i])) {
                sum += m[i];
                counted++;
            }
        mean = counted ? static_cast<double>(sum) / static_cast<double>(counted) : 0;
    } else {
        const uint16_t *m = static_cast<const uint16_t *>(buffer.get());
        uint64_t sum = 0;
        for (size_t i = 0; i < st.npix; i++)
            sum += m[i];
        mean = static_cast<double>(sum) / static_cast<double>(st.npix);
    }
    printf("Stacked %zu flats of %d x %d by %s", nflats, st.w, st.h, method_name(job.method));
    if (job.method == StackMethod::kSigma)
        printf(" (kappa %g)", job.kappa);
    printf("%s%s: mean level %.2f%s", !job.normalize ? "" : colour ? ", scaled channel by channel" : ", scaled",
           st.bias ? ", bias subtracted" : "", mean, st.floats ? ", float master" : "");
    if (job.method == StackMethod::kSigma)
        printf(", %.3f%% of the values rejected",
               100.0 * static_cast<double>(rejected) / (static_cast<double>(st.npix) * nflats));
    printf("\nWriting %s\n", printable(job.output).c_str());
    fflush(stdout);

    // No markers: every pixel of a master is a combined one, and a marker
    // would become a gain on every light.
    std::string why;
    const bool written = frame_write_to(out.stream(), w, static_cast<size_t>(st.h), st.floats ? FRAME_F32 : FRAME_U16,
                                        buffer.get(), cards.data(), static_cast<int>(cards.size() / 80),
                                        FRAME_ROWS_FILE_ORDER, &why);
    if (!written && !out.write_failed()) {
        out.discard();
        fail(job.output, why.c_str());
        return 1;
    }
    if (!out.commit(job.sync ? SafeOutput::kSync : SafeOutput::kNoSync)) {
        fail(job.output, out.reason().c_str());
        return 1;
    }
    return 0;
}
