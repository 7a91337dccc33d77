#include "stack/stack.h"

#include <algorithm>
#include <atomic>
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

#include "fileio/fileio.h"
#include "util/platform.h"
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

std::vector<std::string> stack_history(const StackJob &job)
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
    h.push_back(job.normalize ? "levelstack: flats scaled to their mean level"
                              : "levelstack: flats not scaled");
    h.push_back(std::string("levelstack: bias ") + (job.bias ? job.bias : "none"));
    return h;
}

namespace {

// Band buffers of all threads together stay within this (the master frame
// and the writer's copy of it, 4 bytes a pixel, come on top).
constexpr size_t kBandBudget = size_t{160} << 20;
// A thread's band of every flat should stay in its core's cache from the
// read to the combination: then the many streams of values cost no trips
// to memory. A band is at least one row.
constexpr size_t kBandCached = size_t{512} << 10;

void fail(const char *file, const char *what)
{
    fflush(stdout);
    fprintf(stderr, "levelstack: %s: %s\n", file, what);
}

struct Input {
    const char *name = nullptr;
    FILE *f = nullptr;
    Image *img = nullptr;
    FitsLayout layout = {};
    ~Input()
    {
        if (f)
            fclose(f);
        DestroyImage(img);
    }
};

bool open_input(const char *name, Input *in)
{
    in->name = name;
    in->f = fopen(name, "rb");
    if (!in->f) {
        fail(name, platform::last_error_text());
        return false;
    }
    platform::FileStatus st;
    if (!platform::status(name, &st) || !st.is_regular) {
        fail(name, "not a regular file");
        return false;
    }
    in->img = CreateImage();
    in->img->src_fname = static_cast<char *>(Malloc(static_cast<int>(strlen(name) + 1)));
    memcpy(in->img->src_fname, name, strlen(name) + 1);
    if (!load_fits_layout(in->f, in->img, &in->layout)) {
        fail(name, "cannot be read as a 16-bit FITS frame");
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
    void done() { done_++; }
    int finished() const { return done_; }

private:
    const int height_, rows_, count_;
    std::atomic<int> next_{0}, done_{0};
    std::atomic<bool> failed_{false};
    std::mutex mutex_;
    const char *failed_file_ = nullptr;
};

// Runs work(t) on `threads` threads and waits; the caller's thread is one of
// them, and shows progress when standard error is a terminal.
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

class Progress {
public:
    Progress(int total) : total_(total), shown_(platform::is_terminal(stderr)) {}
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

}  // namespace

int run_stack(const StackJob &job)
{
    const size_t nflats = job.flats.size();
    std::vector<const char *> inputs(job.flats.begin(), job.flats.end());
    if (job.bias)
        inputs.push_back(job.bias);
    for (const char *in : inputs)
        if (platform::same_file(job.output, in)) {
            fail(job.output, "is one of the inputs");
            return 1;
        }

    // Every header is read and checked before anything is written.
    std::string cards;
    std::vector<std::unique_ptr<Input>> flats;
    std::unique_ptr<Input> bias;
    for (size_t i = 0; i < inputs.size(); i++) {
        const char *name = inputs[i];
        auto in = std::make_unique<Input>();
        if (!open_input(name, in.get()))
            return 1;
        const FitsLayout &first = flats.empty() ? in->layout : flats[0]->layout;
        if (in->layout.width != first.width || in->layout.height != first.height) {
            char what[160];
            snprintf(what, sizeof what, "%d x %d, not the first flat's %d x %d", in->layout.width,
                     in->layout.height, first.width, first.height);
            fail(name, what);
            return 1;
        }
        if (i == nflats)
            bias = std::move(in);
        else
            flats.push_back(std::move(in));
    }
    if (!master_cards(flats[0]->f, stack_history(job), &cards)) {
        fail(flats[0]->name, "its header cannot be read again");
        return 1;
    }
    const int w = flats[0]->layout.width, h = flats[0]->layout.height;
    const size_t npix = static_cast<size_t>(w) * static_cast<size_t>(h);
    if (npix < 3) {
        fail(flats[0]->name, "a frame of fewer than 3 pixels");
        return 1;
    }

    SafeOutput out;
    if (!out.open(job.output, SafeOutput::kResolveLink)) {
        fail(job.output, out.reason().c_str());
        return 1;
    }

    int wanted = job.threads > 0 ? job.threads : static_cast<int>(std::thread::hardware_concurrency());
    const size_t frames = nflats + (bias ? 1 : 0);
    Plan p = plan(wanted, frames, w, h);
    Progress progress((job.normalize ? 2 : 1) * ((h + p.rows - 1) / p.rows));

    auto read_band = [&](const Input &in, int first, int rows, uint16_t *buf, Bands &bands) {
        if (read_fits_band(in.f, &in.layout, first, rows, buf))
            return true;
        bands.fail(in.name);
        return false;
    };

    // Pass 1: each flat's exact sum over pixels 2 onward; integers, so the
    // order in which bands are added does not matter.
    std::vector<double> scale(nflats, 1.0);
    std::vector<double> level(nflats, 0.0);
    if (job.normalize) {
        Bands bands(h, p.rows);
        std::vector<std::vector<uint64_t>> sums(static_cast<size_t>(p.threads),
                                                std::vector<uint64_t>(nflats, 0));
        auto work = [&](int t) {
            std::vector<uint16_t> b(bias ? static_cast<size_t>(p.rows) * w : 0), f(static_cast<size_t>(p.rows) * w);
            int first, rows;
            while (bands.next(&first, &rows)) {
                size_t n = static_cast<size_t>(rows) * w, skip = 0;
                if (static_cast<size_t>(first) * w < 2)
                    skip = 2 - static_cast<size_t>(first) * w;
                if (bias && !read_band(*bias, first, rows, b.data(), bands))
                    return;
                for (size_t j = 0; j < nflats; j++) {
                    if (!read_band(*flats[j], first, rows, f.data(), bands))
                        return;
                    uint64_t s = 0;
                    if (bias)
                        for (size_t i = skip; i < n; i++)
                            s += f[i] > b[i] ? static_cast<unsigned>(f[i] - b[i]) : 0u;
                    else
                        for (size_t i = skip; i < n; i++)
                            s += f[i];
                    sums[static_cast<size_t>(t)][j] += s;
                }
                progress.step();
            }
        };
        run_threads(p.threads, work);
        if (const char *bad = bands.failed_file()) {
            fail(bad, "cannot be read");
            return 1;
        }
        // Every M_j first, then M as their sum in input order over their number.
        double total = 0;
        for (size_t j = 0; j < nflats; j++) {
            uint64_t s = 0;
            for (const auto &ts : sums)
                s += ts[j];
            level[j] = static_cast<double>(s) / static_cast<double>(npix - 2);
            if (level[j] == 0) {
                fail(flats[j]->name, "mean level 0: cannot be scaled");
                return 1;
            }
            total += level[j];
        }
        double mean = total / static_cast<double>(nflats);
        for (size_t j = 0; j < nflats; j++)
            scale[j] = mean / level[j];
    }

    progress.clear();
    if (bias)
        printf("%s: %d x %d, bias\n", bias->name, w, h);
    for (size_t j = 0; j < nflats; j++) {
        if (job.normalize)
            printf("%s: %d x %d, mean %.2f, scale %.6f\n", flats[j]->name, w, h, level[j], scale[j]);
        else
            printf("%s: %d x %d\n", flats[j]->name, w, h);
    }
    fflush(stdout);

    // Pass 2: every band of every flat, combined pixel block by pixel block.
    uint16_t *master = static_cast<uint16_t *>(Malloc(static_cast<int>(npix * 2)));
    std::vector<uint64_t> dropped(static_cast<size_t>(p.threads), 0);
    {
        Bands bands(h, p.rows);
        auto work = [&](int t) {
            const size_t band = static_cast<size_t>(p.rows) * w;
            std::vector<uint16_t> b(bias ? band : 0), f(band * nflats);
            constexpr int L = Combiner::kLanes;
            Combiner combiner(job.method, static_cast<int>(nflats), job.kappa);
            std::vector<double> values(nflats * L);
            std::vector<const uint16_t *> frames(nflats);
            for (size_t j = 0; j < nflats; j++)
                frames[j] = f.data() + j * band;
            double result[L];
            int first, rows;
            while (bands.next(&first, &rows)) {
                if (bias && !read_band(*bias, first, rows, b.data(), bands))
                    return;
                for (size_t j = 0; j < nflats; j++)
                    if (!read_band(*flats[j], first, rows, f.data() + j * band, bands))
                        return;
                const size_t n = static_cast<size_t>(rows) * w;
                uint16_t *dest = master + static_cast<size_t>(first) * w;
                for (size_t x0 = 0; x0 < n; x0 += L) {
                    const int count = static_cast<int>(std::min<size_t>(L, n - x0));
                    load_block(frames.data(), bias ? b.data() : nullptr, scale.data(), static_cast<int>(nflats),
                               x0, count, values.data());
                    dropped[static_cast<size_t>(t)] += combiner.combine(values.data(), count, result);
                    store_block(result, count, dest + x0);
                }
                progress.step();
            }
        };
        run_threads(p.threads, work);
        progress.clear();
        if (const char *bad = bands.failed_file()) {
            free(master);
            fail(bad, "cannot be read");
            return 1;
        }
    }

    // The mean level as levelmap will see it: pixels 2 onward.
    uint64_t sum = 0, rejected = 0;
    for (size_t i = 2; i < npix; i++)
        sum += master[i];
    for (uint64_t d : dropped)
        rejected += d;
    printf("Stacked %zu flats of %d x %d by %s", nflats, w, h, method_name(job.method));
    if (job.method == StackMethod::kSigma)
        printf(" (kappa %g)", job.kappa);
    printf("%s%s: mean level %.2f", job.normalize ? ", scaled" : "", bias ? ", bias subtracted" : "",
           static_cast<double>(sum) / static_cast<double>(npix - 2));
    if (job.method == StackMethod::kSigma)
        printf(", %.3f%% of the values rejected",
               100.0 * static_cast<double>(rejected) / (static_cast<double>(npix) * nflats));
    printf("\nWriting %s\n", job.output);
    fflush(stdout);

    Image *img = CreateFitsImage(out.target().c_str(), w, h, 16, reinterpret_cast<unsigned char *>(master),
                                 32768, 1.0);
    bool written = write_fits_header_cards(out.stream(), img, cards.data(), static_cast<int>(cards.size() / 80)) &&
                   write_fits_data(out.stream(), img);
    std::string why = written ? "" : platform::last_error_text();
    DestroyImage(img);
    if (!written) {
        out.discard();
        fail(job.output, why.c_str());
        return 1;
    }
    if (!out.commit()) {
        fail(job.output, out.reason().c_str());
        return 1;
    }
    return 0;
}
