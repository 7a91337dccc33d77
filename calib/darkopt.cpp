// The dark factor that leaves a frame the least noise.
//
// For a pair of horizontal neighbours (x, y) and (x + 1, y) the calibrated
// difference is linear in k: a - k e, with a the difference of
// (v - B) g and e that of (D - B) g. The noise measure is the robust
// standard deviation of those differences over a fixed sample of pairs,
// 1.4826 x their median absolute deviation: stars, hot pixels and
// cosmic-ray hits lie in the tails and do not move it, while a dark that is
// scaled wrongly leaves its pixel-to-pixel pattern in every difference.
#include <algorithm>
#include <cmath>
#include <map>
#include <vector>

#include "calib/calib.h"
#include "calib/internal.h"
#include "calib/kernel.h"

using calib::set_why;

namespace {

constexpr size_t kDefaultSamples = size_t{1} << 17;
constexpr double kMadSigma = 1.4826;
// k is searched in [0, 2] in thousandths.
constexpr int kSteps = 2000;

double sample(const CalibPlane &p, size_t i)
{
    if (p.type == CALIB_UINT16)
        return static_cast<const uint16_t *>(p.data)[i];
    if (p.type == CALIB_FLOAT32)
        return static_cast<const float *>(p.data)[i];
    return 0.0;
}

// The sampled pairs' a and e: rows spread evenly over the frame, pairs
// spread evenly along each.
struct Pairs {
    std::vector<double> a, e;
};

Pairs sample_pairs(const CalibMasters *m, const CalibPlane *frame, size_t samples)
{
    Pairs p;
    const size_t w = frame->width, h = frame->height;
    if (w < 2 || h == 0)
        return p;
    const size_t all = (w - 1) * h;
    if (samples == 0)
        samples = kDefaultSamples;
    samples = std::min(samples, all);
    // Whole rows, about as many as pairs in a row, so that the sample sees
    // the frame's every part.
    size_t rows = std::max<size_t>(1, std::min(h, static_cast<size_t>(std::sqrt(static_cast<double>(samples)))));
    size_t per_row = std::min(w - 1, (samples + rows - 1) / rows);
    p.a.reserve(rows * per_row);
    p.e.reserve(rows * per_row);
    for (size_t r = 0; r < rows; r++) {
        const size_t y = rows == 1 ? h / 2 : r * (h - 1) / (rows - 1);
        for (size_t s = 0; s < per_row; s++) {
            const size_t x = per_row == 1 ? (w - 1) / 2 : s * (w - 2) / (per_row - 1);
            const size_t i = y * w + x;
            const double g0 = m->gains ? calib_gain_at(m->gains, x, y) : 1.0;
            const double g1 = m->gains ? calib_gain_at(m->gains, x + 1, y) : 1.0;
            const double b0 = sample(m->bias, i), b1 = sample(m->bias, i + 1);
            const double v0 = sample(*frame, i), v1 = sample(*frame, i + 1);
            const double d0 = sample(m->dark, i), d1 = sample(m->dark, i + 1);
            const double a = (v1 - b1) * g1 - (v0 - b0) * g0, e = (d1 - b1) * g1 - (d0 - b0) * g0;
            if (std::isfinite(a) && std::isfinite(e)) {
                p.a.push_back(a);
                p.e.push_back(e);
            }
        }
    }
    return p;
}

// The median of x[0 .. n) (the mean of the two middle values for an even
// count), exactly as sorting gives it, from a few passes that touch the
// values in order. A sample of a few thousand values, put in order,
// gives a narrow range that holds the middle ranks; one pass counts the
// values below it and gathers those within, and the middle ranks are
// selected among those few. Where the range misses them (a rare sample),
// every value is selected from. `work` holds n values; x is not changed.
double exact_median(const double *x, size_t n, std::vector<double> &work)
{
    const size_t hi_rank = n / 2, lo_rank = n % 2 ? hi_rank : hi_rank - 1;
    auto middle = [&](double *v, size_t count, size_t skipped) {
        // Ranks lo_rank and hi_rank of the values less those below.
        double *at = v + (hi_rank - skipped);
        std::nth_element(v, at, v + count);
        const double hi = *at;
        if (n % 2)
            return hi;
        const double lo = *std::max_element(v, at);
        return (lo + hi) / 2;
    };
    constexpr size_t kSample = 4096;
    double *w = work.data();
    if (n >= 4 * kSample) {
        const size_t step = n / kSample;
        size_t m = 0;
        for (size_t i = 0; i < n; i += step)
            w[m++] = x[i];
        // The sample's ranks 2 % either side of its middle: the middle of
        // every value lies between them but for about one sample in 10^4.
        const size_t reach = m / 50;
        std::nth_element(w, w + (m / 2 - reach), w + m);
        const double lo = w[m / 2 - reach];
        std::nth_element(w + (m / 2 - reach), w + (m / 2 + reach), w + m);
        const double hi = w[m / 2 + reach];
        size_t below = 0, within = 0;
        for (size_t i = 0; i < n; i++) {
            const double v = x[i];
            w[within] = v;
            // Without branches: half the values lie either side.
            within += static_cast<size_t>((v >= lo) & (v <= hi));
            below += static_cast<size_t>(v < lo);
        }
        if (below <= lo_rank && hi_rank < below + within)
            return middle(w, within, below);
    }
    std::copy(x, x + n, w);
    return middle(w, n, 0);
}

// 1.4826 x the median absolute deviation of a - k e.
class Noise {
public:
    explicit Noise(const Pairs &p) : p_(p), r_(p.a.size()), work_(p.a.size()) {}
    double operator()(double k)
    {
        const size_t n = r_.size();
        if (n == 0)
            return 0;
        const double *a = p_.a.data(), *e = p_.e.data();
        double *r = r_.data();
        for (size_t i = 0; i < n; i++)
            r[i] = a[i] - k * e[i];
        const double med = exact_median(r, n, work_);
        for (size_t i = 0; i < n; i++)
            r[i] = std::fabs(r[i] - med);
        return kMadSigma * exact_median(r, n, work_);
    }

private:
    const Pairs &p_;
    std::vector<double> r_, work_;
};

}  // namespace

double calib_frame_noise(const CalibMasters *m, const CalibPlane *frame, double factor, size_t samples)
{
    const Pairs p = sample_pairs(m, frame, samples);
    Noise noise(p);
    return noise(factor);
}

int calib_optimize_dark(const CalibMasters *m, const CalibPlane *frame, size_t samples, double *factor,
                        double *noise_out, char *why, size_t why_size)
{
    if (m->dark.type == CALIB_NONE) {
        set_why(why, why_size, "the dark factor is found for a dark");
        return 0;
    }
    if (frame->width != m->width || frame->height != m->height || !calib_check_masters(m, why, why_size)) {
        if (frame->width != m->width || frame->height != m->height)
            set_why(why, why_size, "the frame is %zu x %zu, the masters %zu x %zu", frame->width, frame->height,
                    m->width, m->height);
        return 0;
    }
    const Pairs pairs = sample_pairs(m, frame, samples);
    Noise noise(pairs);
    // Each factor in thousandths is measured once; ties go to the factor
    // nearest 1, then to the smaller.
    std::map<int, double> seen;
    auto measure = [&](int step) {
        step = std::max(0, std::min(kSteps, step));
        auto it = seen.find(step);
        if (it != seen.end())
            return it->second;
        const double s = noise(step / 1000.0);
        seen.emplace(step, s);
        return s;
    };
    auto better = [](int a, double sa, int b, double sb) {
        if (sa != sb)
            return sa < sb;
        const int da = std::abs(a - 1000), db = std::abs(b - 1000);
        return da != db ? da < db : a < b;
    };
    // A coarse look over the whole range (the measure need not have one
    // minimum), then a golden-section search around the best, then every
    // thousandth next to where it ended.
    int best = 1000;
    double best_noise = measure(best);
    for (int s = 0; s <= kSteps; s += 100) {
        const double v = measure(s);
        if (better(s, v, best, best_noise)) {
            best = s;
            best_noise = v;
        }
    }
    double lo = std::max(0, best - 100), hi = std::min(kSteps, best + 100);
    const double ratio = (std::sqrt(5.0) - 1) / 2;
    double c = hi - ratio * (hi - lo), d = lo + ratio * (hi - lo);
    auto at = [&](double s) { return measure(static_cast<int>(std::lround(s))); };
    double fc = at(c), fd = at(d);
    while (hi - lo > 3) {
        if (fc <= fd) {
            hi = d;
            d = c;
            fd = fc;
            c = hi - ratio * (hi - lo);
            fc = at(c);
        } else {
            lo = c;
            c = d;
            fc = fd;
            d = lo + ratio * (hi - lo);
            fd = at(d);
        }
    }
    for (int s = static_cast<int>(std::floor(lo)) - 2; s <= static_cast<int>(std::ceil(hi)) + 2; s++) {
        if (s < 0 || s > kSteps)
            continue;
        const double v = measure(s);
        if (better(s, v, best, best_noise)) {
            best = s;
            best_noise = v;
        }
    }
    *factor = best / 1000.0;
    if (noise_out)
        *noise_out = best_noise;
    return 1;
}
