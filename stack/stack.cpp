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
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "calib/kernel.h"
#include "fileio/cfa.h"
#include "fileio/fileio.h"
#include "fileio/internal.h"
#include "util/fatal.h"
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
// 2 bytes a pixel, comes on top).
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

// The header reader names the file in its messages through a global: one
// header at a time, so that runs on several threads keep their own names.
std::mutex header_mutex;

// A flat or the bias: a FITS file read in bands, or a frame in memory.
struct Input {
    const char *name = nullptr;
    FILE *f = nullptr;
    Image *img = nullptr;
    FitsLayout layout = {};
    const uint16_t *pixels = nullptr;  // in memory: row r at pixels + r * stride
    ptrdiff_t stride = 0;
    // The sum of every value read from the file in this pass, and in the
    // first: a flat rewritten between the passes must not make a master of
    // neither version.
    std::atomic<uint64_t> sum{0};
    uint64_t first_sum = 0;
    ~Input()
    {
        if (f)
            fclose(f);
        DestroyImage(img);
    }
};

bool open_input(const char *name, Input *in, StackFault *fault)
{
    in->name = name;
    in->f = fopen(name, "rb");
    if (!in->f) {
        const int error = errno;
        set_fault(fault, name, platform::last_error_text(), true, error);
        return false;
    }
    platform::FileStatus st;
    if (!platform::status(name, &st) || !st.is_regular) {
        set_fault(fault, name, "not a regular file", true);
        return false;
    }
    in->img = CreateImage();
    in->img->src_fname = static_cast<char *>(Malloc(static_cast<int>(strlen(name) + 1)));
    memcpy(in->img->src_fname, name, strlen(name) + 1);
    // The reader's reason, caught (a fault in the header would otherwise end
    // the process with its own line on standard output), is the one line.
    std::string why;
    bool read = false;
    std::lock_guard<std::mutex> lock(header_mutex);
    if (!catch_fatal([&] { read = fits_layout_or_reason(in->f, in->img, &in->layout, &why); }, &why) || !read) {
        while (!why.empty() && why.back() == '\n')
            why.pop_back();
        set_fault(fault, name, printable(why.c_str()));
        return false;
    }
    return true;
}

// The first flat's capture cards, then the master's HISTORY cards; false
// when the flat's header cannot be read again.
bool master_cards(FILE *first, const std::vector<std::string> &history, std::string *cards)
{
    char *own = nullptr, *carried = nullptr;
    int nown = 0, ncarried = 0;
    if (fseek(first, 0, SEEK_SET) != 0 || !read_fits_cards(first, &own, &nown) ||
        !select_carried_cards(own, nown, &carried, &ncarried)) {
        free(own);
        return false;
    }
    cards->assign(carried, static_cast<size_t>(ncarried) * 80);
    free(own);
    free(carried);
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
    void fail(const char *file)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!failed_)
            failed_file_ = file;
        failed_ = true;
    }
    const char *failed_file() const { return failed_ ? failed_file_ : nullptr; }

private:
    const int height_, rows_, count_;
    std::atomic<int> next_{0};
    std::atomic<bool> failed_{false};
    std::mutex mutex_;
    const char *failed_file_ = nullptr;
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
Plan plan(int wanted_threads, size_t frames, int width, int height)
{
    size_t row_bytes = frames * static_cast<size_t>(width) * 2;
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

// The inputs of a run, read and checked, and how the work is shared out.
struct Stack {
    const StackJob &job;
    std::vector<std::unique_ptr<Input>> flats;
    std::unique_ptr<Input> bias;
    int w = 0, h = 0;
    size_t npix = 0;
    Plan plan = {1, 1};
    std::unique_ptr<Progress> progress;
    int pattern = CFA_NONE;  // of the stored frames; the bands hold the top row first
    int top = CFA_NONE;      // the same, from the bands' first row
    StackFault fault;

    explicit Stack(const StackJob &j) : job(j) {}
    size_t count() const { return flats.size(); }
    // Reads a band of one input, a file's values added to its sum; a
    // failure stops every thread.
    bool read(Input &in, int first, int rows, uint16_t *buf, Bands &bands) const
    {
        if (in.pixels) {
            const size_t row = static_cast<size_t>(w);
            for (int r = 0; r < rows; r++)
                memcpy(buf + static_cast<size_t>(r) * row, in.pixels + (first + r) * in.stride, row * 2);
            return true;
        }
        if (read_fits_band(in.f, &in.layout, first, rows, buf)) {
            uint64_t s = 0;
            for (size_t i = 0, n = static_cast<size_t>(rows) * static_cast<size_t>(w); i < n; i++)
                s += buf[i];
            in.sum += s;
            return true;
        }
        bands.fail(in.name);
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

// Opens every input and checks its header, depth and size, or takes the
// frames in memory; false with the fault in st.fault.
bool open_inputs(Stack &st, const std::vector<StackFrame> &frames)
{
    const StackJob &job = st.job;
    std::vector<StackFrame> inputs = frames;
    if (inputs.empty()) {
        for (const char *name : job.flats)
            inputs.push_back({name, nullptr, 0, 0, 0});
        if (job.bias)
            inputs.push_back({job.bias, nullptr, 0, 0, 0});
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
            if (inputs[i].width <= 0 || inputs[i].height <= 0 || inputs[i].width > INT_MAX / inputs[i].height) {
                st.fail(name, "image size is not supported");
                return false;
            }
            in->name = name;
            in->pixels = inputs[i].pixels;
            in->stride = inputs[i].stride;
            in->layout.width = inputs[i].width;
            in->layout.height = inputs[i].height;
        } else if (!open_input(name, in.get(), &st.fault)) {
            return false;
        }
        const FitsLayout &first = st.flats.empty() ? in->layout : st.flats[0]->layout;
        if (in->layout.width != first.width || in->layout.height != first.height) {
            char what[160];
            snprintf(what, sizeof what, "%d x %d, not the first flat's %d x %d", in->layout.width,
                     in->layout.height, first.width, first.height);
            st.fail(name, what);
            return false;
        }
        if (i == nflats)
            st.bias = std::move(in);
        else
            st.flats.push_back(std::move(in));
    }
    st.w = st.flats[0]->layout.width;
    st.h = st.flats[0]->layout.height;
    st.npix = static_cast<size_t>(st.w) * static_cast<size_t>(st.h);
    if (st.npix < 3) {
        st.fail(st.flats[0]->name, "a frame of fewer than 3 pixels");
        return false;
    }
    return true;
}

// The flats' colour pattern: the one asked for, or the first flat's
// BAYERPAT and offsets, which every other flat must share (a frame in
// memory has none). False with the fault in st.fault.
bool flat_pattern(Stack &st)
{
    if (st.job.cfa >= 0) {
        st.pattern = st.job.cfa;
    } else {
        for (size_t j = 0; j < st.count(); j++) {
            const Input &in = *st.flats[j];
            char *cards = nullptr, why[200] = "";
            int ncards = 0, p = CFA_NONE;
            bool ok = in.pixels || (fseek(in.f, 0, SEEK_SET) == 0 && read_fits_cards(in.f, &cards, &ncards));
            ok = ok && (in.pixels || cfa_from_cards(cards, ncards, &p, why, sizeof why));
            free(cards);
            if (!ok) {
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
    st.top = cfa_top_down(st.pattern, static_cast<size_t>(st.h));
    return true;
}

// The channel of each pixel of a band from `first` on, a row at a time:
// what a colour flat's levels and scales are taken by.
void band_channels(const Stack &st, int first, int rows, std::vector<unsigned char> *channel)
{
    const size_t w = static_cast<size_t>(st.w);
    channel->resize(static_cast<size_t>(rows) * w);
    for (int r = 0; r < rows; r++)
        for (size_t x = 0; x < w; x++)
            (*channel)[static_cast<size_t>(r) * w + x] =
                static_cast<unsigned char>(cfa_channel(st.top, x, static_cast<size_t>(first + r)));
}

// Each flat's mean level M_j: its exact sum (less the bias) over pixels 2
// onward, over their count. Integers, so the order in which the bands are
// added does not matter. False with the fault in st.fault.
bool flat_levels(Stack &st, std::vector<double> *level)
{
    // A colour flat has a level for each channel: level[j * 3 + c].
    const size_t nflats = st.count(), row = static_cast<size_t>(st.w);
    const bool colour = st.pattern != CFA_NONE;
    const size_t per_flat = colour ? CFA_CHANNELS : 1;
    Bands bands(st.h, st.plan.rows);
    std::vector<std::vector<uint64_t>> sums(static_cast<size_t>(st.plan.threads),
                                            std::vector<uint64_t>(nflats * per_flat, 0));
    uint64_t counted[CFA_CHANNELS] = {0, 0, 0};
    std::mutex counting;
    auto work = [&](int t) {
        const size_t band = static_cast<size_t>(st.plan.rows) * row;
        std::vector<uint16_t> b(st.bias ? band : 0), f(band);
        std::vector<unsigned char> channel;
        int first, rows;
        while (bands.next(&first, &rows)) {
            const size_t n = static_cast<size_t>(rows) * row, at = static_cast<size_t>(first) * row;
            const size_t skip = at < 2 ? std::min<size_t>(2 - at, n) : 0;
            if (st.bias && !st.read(*st.bias, first, rows, b.data(), bands))
                return;
            if (colour) {
                band_channels(st, first, rows, &channel);
                uint64_t c[CFA_CHANNELS] = {0, 0, 0};
                for (size_t i = skip; i < n; i++)
                    c[channel[i]]++;
                std::lock_guard<std::mutex> hold(counting);
                for (size_t k = 0; k < CFA_CHANNELS; k++)
                    counted[k] += c[k];
            }
            for (size_t j = 0; j < nflats; j++) {
                if (!st.read(*st.flats[j], first, rows, f.data(), bands))
                    return;
                uint64_t s[CFA_CHANNELS] = {0, 0, 0};
                for (size_t i = skip; i < n; i++) {
                    const unsigned v = st.bias ? calib::less_dark(f[i], b[i]) : f[i];
                    s[colour ? channel[i] : 0] += v;
                }
                for (size_t k = 0; k < per_flat; k++)
                    sums[static_cast<size_t>(t)][j * per_flat + k] += s[k];
            }
            st.progress->step();
        }
    };
    run_threads(st.plan.threads, work);
    if (const char *bad = bands.failed_file()) {
        st.fail(bad, "cannot be read");
        return false;
    }
    if (!colour)
        counted[0] = st.npix - 2;
    level->assign(nflats * per_flat, 0);
    for (size_t j = 0; j < nflats; j++) {
        for (size_t k = 0; k < per_flat; k++) {
            uint64_t s = 0;
            for (const auto &ts : sums)
                s += ts[j * per_flat + k];
            double &m = (*level)[j * per_flat + k];
            m = counted[k] ? static_cast<double>(s) / static_cast<double>(counted[k]) : 0;
            if (m == 0) {
                st.fail(st.flats[j]->name, colour ? (std::string("mean level 0 in the ") + "RGB"[k] +
                                                  " channel: cannot be scaled").c_str()
                                               : "mean level 0: cannot be scaled");
                return false;
            }
        }
    }
    return true;
}

// Every band of every flat, combined pixel block by pixel block into the
// master; counts the values sigma clipping dropped. False with the fault in
// st.fault.
bool combine_bands(Stack &st, const std::vector<double> &scale, const StackMaster &master, uint64_t *rejected)
{
    const size_t nflats = st.count(), row = static_cast<size_t>(st.w);
    Bands bands(st.h, st.plan.rows);
    std::vector<uint64_t> dropped(static_cast<size_t>(st.plan.threads), 0);
    auto work = [&](int t) {
        constexpr int L = Combiner::kLanes;
        const size_t band = static_cast<size_t>(st.plan.rows) * row;
        std::vector<uint16_t> b(st.bias ? band : 0), f(band * nflats);
        std::vector<const uint16_t *> frames(nflats);
        for (size_t j = 0; j < nflats; j++)
            frames[j] = f.data() + j * band;
        Combiner combiner(st.job.method, static_cast<int>(nflats), st.job.kappa);
        std::vector<double> values(nflats * L), lane_scale(st.pattern != CFA_NONE ? nflats * L : 0);
        std::vector<unsigned char> channel;
        double result[L];
        // The master's rows where they lie next to each other, else a band
        // of them here first.
        const bool direct = master.u16 && master.stride == static_cast<ptrdiff_t>(row);
        std::vector<uint16_t> u16(direct || !master.u16 ? 0 : band);
        std::vector<float> f32(master.f32 ? band : 0);
        int first, rows;
        while (bands.next(&first, &rows)) {
            if (st.pattern != CFA_NONE)
                band_channels(st, first, rows, &channel);
            if (st.bias && !st.read(*st.bias, first, rows, b.data(), bands))
                return;
            for (size_t j = 0; j < nflats; j++)
                if (!st.read(*st.flats[j], first, rows, f.data() + j * band, bands))
                    return;
            const size_t n = static_cast<size_t>(rows) * row;
            uint16_t *dest = direct ? master.u16 + static_cast<size_t>(first) * row : u16.data();
            for (size_t x0 = 0; x0 < n; x0 += L) {
                const int count = static_cast<int>(std::min<size_t>(L, n - x0));
                if (st.pattern == CFA_NONE) {
                    load_block(frames.data(), st.bias ? b.data() : nullptr, scale.data(), static_cast<int>(nflats),
                               x0, count, values.data());
                } else {
                    // Each pixel takes its channel's scale: scale[j * 3 + c].
                    for (size_t j = 0; j < nflats; j++)
                        for (int q = 0; q < count; q++)
                            lane_scale[j * L + static_cast<size_t>(q)] =
                                scale[j * CFA_CHANNELS + channel[x0 + static_cast<size_t>(q)]];
                    load_block_lanes(frames.data(), st.bias ? b.data() : nullptr, lane_scale.data(),
                                     static_cast<int>(nflats), x0, count, values.data());
                }
                dropped[static_cast<size_t>(t)] += combiner.combine(values.data(), count, result);
                if (master.u16)
                    store_block(result, count, dest + x0);
                else
                    for (int p = 0; p < count; p++)
                        f32[x0 + static_cast<size_t>(p)] = static_cast<float>(result[p]);
            }
            for (int r = 0; r < rows && !direct; r++) {
                const size_t at = static_cast<size_t>(r) * row;
                if (master.u16)
                    memcpy(master.u16 + (first + r) * master.stride, u16.data() + at, row * 2);
                else
                    memcpy(master.f32 + (first + r) * master.stride, f32.data() + at, row * 4);
            }
            st.progress->step();
        }
    };
    run_threads(st.plan.threads, work);
    st.progress->clear();
    if (const char *bad = bands.failed_file()) {
        st.fail(bad, "cannot be read");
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

// The run after the inputs are open: the plan, each flat's levels (one a
// channel for a colour flat: level[j * 3 + c]) and scales, the combination
// into `master` when it is given. False with the fault in st.fault.
bool stack_opened(Stack &st, bool progress, std::vector<double> *level, std::vector<double> *scale,
                  const StackMaster &master, uint64_t *rejected)
{
    const StackJob &job = st.job;
    const size_t nflats = st.count();
    const int wanted = job.threads > 0 ? job.threads : static_cast<int>(platform::usable_cores());
    st.plan = plan(wanted, nflats + (st.bias ? 1 : 0), st.w, st.h);
    st.progress = std::make_unique<Progress>((job.normalize ? 2 : 1) * ((st.h + st.plan.rows - 1) / st.plan.rows),
                                             progress);

    // f_j = M / M_j, M the sum of the M_j in input order over their number;
    // for a colour flat, channel by channel: dusk flats change colour from
    // one to the next.
    const size_t per_flat = st.pattern != CFA_NONE ? CFA_CHANNELS : 1;
    scale->assign(nflats * per_flat, 1.0);
    if (job.normalize) {
        if (!flat_levels(st, level))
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
    return combine_bands(st, *scale, master, rejected);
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
    if (!master_cards(st.flats[0]->f, stack_history(job, st.pattern), &cards)) {
        fail(st.flats[0]->name, "its header cannot be read again");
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
        printf("%s: %d x %d, bias\n", printable(st.bias->name).c_str(), st.w, st.h);
    for (size_t j = 0; j < nflats; j++) {
        if (job.normalize && colour)
            printf("%s: %d x %d, mean R %.2f G %.2f B %.2f, scale R %.6f G %.6f B %.6f\n",
                   printable(st.flats[j]->name).c_str(), st.w, st.h, level[3 * j], level[3 * j + 1],
                   level[3 * j + 2], scale[3 * j], scale[3 * j + 1], scale[3 * j + 2]);
        else if (job.normalize)
            printf("%s: %d x %d, mean %.2f, scale %.6f\n", printable(st.flats[j]->name).c_str(), st.w, st.h,
                   level[j], scale[j]);
        else
            printf("%s: %d x %d\n", printable(st.flats[j]->name).c_str(), st.w, st.h);
    }
    fflush(stdout);

    uint16_t *master = static_cast<uint16_t *>(Malloc(static_cast<int>(st.npix * 2)));
    uint64_t rejected = 0;
    if (!combine_bands(st, scale, {master, nullptr, st.w}, &rejected)) {
        free(master);
        fail(st.fault.file.c_str(), st.fault.what.c_str());
        return 1;
    }

    // The mean level as levelmap will see it: pixels 2 onward.
    uint64_t sum = 0;
    for (size_t i = 2; i < st.npix; i++)
        sum += master[i];
    printf("Stacked %zu flats of %d x %d by %s", nflats, st.w, st.h, method_name(job.method));
    if (job.method == StackMethod::kSigma)
        printf(" (kappa %g)", job.kappa);
    printf("%s%s: mean level %.2f",
           !job.normalize ? "" : colour ? ", scaled channel by channel" : ", scaled",
           st.bias ? ", bias subtracted" : "",
           static_cast<double>(sum) / static_cast<double>(st.npix - 2));
    if (job.method == StackMethod::kSigma)
        printf(", %.3f%% of the values rejected",
               100.0 * static_cast<double>(rejected) / (static_cast<double>(st.npix) * nflats));
    printf("\nWriting %s\n", printable(job.output).c_str());
    fflush(stdout);

    // The library's writer, markers in pixels 0 and 1 included, encoding in
    // the master's own buffer: no second copy of the frame.
    Image *img = CreateFitsImage(out.target().c_str(), st.w, st.h, 16,
                                 reinterpret_cast<unsigned char *>(master), 32768, 1.0);
    bool written = write_fits_header_cards(out.stream(), img, cards.data(), static_cast<int>(cards.size() / 80)) &&
                   write_fits_data_in_place(out.stream(), img);
    std::string why = written ? "" : platform::last_error_text();
    DestroyImage(img);
    if (!written) {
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
