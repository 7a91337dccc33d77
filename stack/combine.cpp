#include "stack/combine.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "calib/kernel.h"

std::vector<std::pair<int, int>> sorting_network(int n)
{
    // Batcher's merges of sorted runs of p, with the comparators that reach
    // past n left out (as if the missing values were larger than all others).
    std::vector<std::pair<int, int>> net;
    for (int p = 1; p < n; p <<= 1)
        for (int k = p; k >= 1; k >>= 1)
            for (int j = k % p; j + k < n; j += 2 * k)
                for (int i = 0; i < std::min(k, n - j - k); i++)
                    if ((i + j) / (2 * p) == (i + j + k) / (2 * p))
                        net.emplace_back(i + j, i + j + k);
    return net;
}

std::vector<std::pair<int, int>> prune_network(const std::vector<std::pair<int, int>> &network,
                                               int n, const std::vector<int> &wanted)
{
    // From the last comparator back: one that touches a position still
    // needed stays, and then both its inputs are needed.
    std::vector<bool> needed(static_cast<size_t>(n), false);
    for (int w : wanted)
        needed[static_cast<size_t>(w)] = true;
    std::vector<std::pair<int, int>> kept;
    for (auto it = network.rbegin(); it != network.rend(); ++it) {
        size_t a = static_cast<size_t>(it->first), b = static_cast<size_t>(it->second);
        if (needed[a] || needed[b]) {
            needed[a] = needed[b] = true;
            kept.push_back(*it);
        }
    }
    std::reverse(kept.begin(), kept.end());
    return kept;
}

namespace {

constexpr int L = Combiner::kLanes;

// Where the C library picks among clones at load time, the block loops also
// come in AVX2 and AVX-512 builds, four or eight doubles a vector in place
// of two. Min, max,
// add, multiply, divide and square root give the same bits in both: no
// fused multiply-add is enabled or contracted. Clang 14 does not resolve
// clones called from another file, so its builds keep the one version.
#if defined(__x86_64__) && defined(__linux__) && defined(__GNUC__) && !defined(__clang__)
#define LK_VECTOR_CLONES __attribute__((target_clones("avx512f", "avx2", "default")))
#else
#define LK_VECTOR_CLONES
#endif

// One comparator over the block's lanes: a min and a max a lane, two
// vector instructions for several pixels. The values are copied, never
// computed, so the order of comparisons cannot change a result's bits.
inline void compare_exchange(double *__restrict x, double *__restrict y)
{
    for (int p = 0; p < L; p++) {
        double a = x[p], b = y[p];
        x[p] = a < b ? a : b;
        y[p] = b < a ? a : b;
    }
}

inline void apply_network(const std::pair<int, int> *net, size_t size, double *v)
{
    for (size_t c = 0; c < size; c++)
        compare_exchange(v + net[c].first * L, v + net[c].second * L);
}

LK_VECTOR_CLONES
void median_block(const std::pair<int, int> *net, size_t size, int n, double *v, int count, double *out)
{
    apply_network(net, size, v);
    if (n % 2)
        for (int p = 0; p < count; p++)
            out[p] = v[(n / 2) * L + p];
    else
        for (int p = 0; p < count; p++)
            out[p] = (v[(n / 2 - 1) * L + p] + v[(n / 2) * L + p]) / 2;
}

LK_VECTOR_CLONES
void mean_block(int n, const double *v, int count, double *out)
{
    double sum[L] = {};
    for (int j = 0; j < n; j++)
        for (int p = 0; p < L; p++)
            sum[p] += v[j * L + p];
    for (int p = 0; p < count; p++)
        out[p] = sum[p] / n;
}

// Sum of the values of each lane within [low, high], in input order: a
// value outside adds +0.0, which leaves a sum of non-negative values as it
// was.
inline void kept_sums(int n, const double *__restrict v, const double *__restrict low,
                      const double *__restrict high, double *__restrict sum)
{
    for (int p = 0; p < L; p++)
        sum[p] = 0;
    for (int j = 0; j < n; j++)
        for (int p = 0; p < L; p++) {
            double x = v[j * L + p];
            sum[p] += x >= low[p] && x <= high[p] ? x : 0.0;
        }
}

// Per round and pixel: two sums over the n values in input order and a few
// steps from each end of the sorted values.
LK_VECTOR_CLONES
uint64_t sigma_block(const std::pair<int, int> *net, size_t size, int n, double kappa, double *v,
                     double *s, int count, double *out)
{
    std::copy(v, v + n * L, s);
    apply_network(net, size, s);

    // Pixel p keeps the sorted values s[lo..hi): every value from s[lo] to
    // s[hi - 1], since clipping drops equal values together.
    int lo[L], hi[L];
    bool active[L];
    double low[L], high[L];
    for (int p = 0; p < L; p++) {
        lo[p] = 0;
        hi[p] = n;
        active[p] = p < count;
        low[p] = s[p];
        high[p] = s[(n - 1) * L + p];
    }

    uint64_t dropped = 0;
    for (int round = 0; round < kSigmaRounds; round++) {
        double sum[L], squares[L], mean[L];
        kept_sums(n, v, low, high, sum);
        for (int p = 0; p < L; p++) {
            mean[p] = sum[p] / (hi[p] - lo[p]);
            squares[p] = 0;
        }
        for (int j = 0; j < n; j++)
            for (int p = 0; p < L; p++) {
                double x = v[j * L + p], d = x - mean[p];
                squares[p] += x >= low[p] && x <= high[p] ? d * d : 0.0;
            }

        bool any = false;
        for (int p = 0; p < L; p++) {
            if (!active[p])
                continue;
            const int k = hi[p] - lo[p], mid = lo[p] + k / 2;
            const double m = k % 2 ? s[mid * L + p] : (s[(mid - 1) * L + p] + s[mid * L + p]) / 2;
            const double limit = kappa * std::sqrt(squares[p] / k);
            int a = lo[p], b = hi[p];
            while (a < b && std::fabs(s[a * L + p] - m) > limit)
                a++;
            while (b > a && std::fabs(s[(b - 1) * L + p] - m) > limit)
                b--;
            // With kappa >= 1 the middle values stay; only rounding at
            // kappa 1 could drop them all, and such a round is not taken.
            if (a == b || b - a == k) {
                active[p] = false;
                continue;
            }
            dropped += static_cast<uint64_t>(k - (b - a));
            lo[p] = a;
            hi[p] = b;
            low[p] = s[a * L + p];
            high[p] = s[(b - 1) * L + p];
            active[p] = b - a >= kSigmaFewest;
            any = any || active[p];
        }
        if (!any)
            break;
    }

    double sum[L];
    kept_sums(n, v, low, high, sum);
    for (int p = 0; p < count; p++)
        out[p] = sum[p] / (hi[p] - lo[p]);
    return dropped;
}

}  // namespace

namespace {

LK_VECTOR_CLONES
void load_values(const uint16_t *const *frames, const uint16_t *bias, const double *scale, int n,
                 size_t offset, int count, double *values)
{
    for (int j = 0; j < n; j++) {
        const uint16_t *src = frames[j] + offset;
        // Many frames are many streams, more than the processor's
        // prefetcher follows: ask for the next blocks' lines ahead.
        __builtin_prefetch(src + 4 * L);
        double *v = values + j * L;
        const double s = scale[j];
        if (bias)
            for (int q = 0; q < count; q++)
                v[q] = static_cast<double>(calib::less_dark(src[q], bias[offset + static_cast<size_t>(q)])) * s;
        else
            for (int q = 0; q < count; q++)
                v[q] = static_cast<double>(src[q]) * s;
    }
}

LK_VECTOR_CLONES
void load_float_values(const float *const *frames, const float *bias, const double *lane_scale, int n,
                       size_t offset, int count, double *values)
{
    for (int j = 0; j < n; j++) {
        const float *src = frames[j] + offset;
        __builtin_prefetch(src + 4 * L);
        double *v = values + j * L;
        const double *s = lane_scale + j * L;
        if (bias)
            for (int q = 0; q < count; q++)
                v[q] = (static_cast<double>(src[q]) - static_cast<double>(bias[offset + static_cast<size_t>(q)])) * s[q];
        else
            for (int q = 0; q < count; q++)
                v[q] = static_cast<double>(src[q]) * s[q];
    }
}

// For r >= 0 the same as std::round, in a form that vectorises: r - t is
// exact for t the integer part of r.
LK_VECTOR_CLONES
void store_results(const double *results, int count, uint16_t *dest)
{
    for (int q = 0; q < count; q++) {
        double r = results[q];
        r = r < 65535.0 ? r : 65535.0;
        r = r > 0.0 ? r : 0.0;
        int32_t t = static_cast<int32_t>(r);
        dest[q] = static_cast<uint16_t>(t + (r - static_cast<double>(t) >= 0.5 ? 1 : 0));
    }
}

}  // namespace

// The clones stay inside this file: some compilers give a cloned function
// no symbol that another file could call.
void load_block(const uint16_t *const *frames, const uint16_t *bias, const double *scale, int n,
                size_t offset, int count, double *values)
{
    load_values(frames, bias, scale, n, offset, count, values);
}

void load_block_lanes(const uint16_t *const *frames, const uint16_t *bias, const double *lane_scale, int n,
                      size_t offset, int count, double *values)
{
    for (int j = 0; j < n; j++) {
        const uint16_t *src = frames[j] + offset;
        __builtin_prefetch(src + 4 * L);
        double *v = values + j * L;
        const double *s = lane_scale + j * L;
        for (int q = 0; q < count; q++) {
            int d = bias ? src[q] - bias[offset + static_cast<size_t>(q)] : src[q];
            v[q] = static_cast<double>(d > 0 ? d : 0) * s[q];
        }
    }
}

void load_block_less_bias(const uint16_t *const *frames, const uint16_t *bias, const double *lane_scale, int n,
                          size_t offset, int count, double *values)
{
    for (int j = 0; j < n; j++) {
        const uint16_t *src = frames[j] + offset;
        __builtin_prefetch(src + 4 * L);
        double *v = values + j * L;
        const double *s = lane_scale + j * L;
        for (int q = 0; q < count; q++)
            v[q] = static_cast<double>(src[q] - bias[offset + static_cast<size_t>(q)]) * s[q];
    }
}

void load_float_block(const float *const *frames, const float *bias, const double *lane_scale, int n,
                      size_t offset, int count, double *values)
{
    load_float_values(frames, bias, lane_scale, n, offset, count, values);
}

void store_block(const double *results, int count, uint16_t *dest)
{
    store_results(results, count, dest);
}

Combiner::Combiner(StackMethod method, int n, double kappa) : method_(method), n_(n), kappa_(kappa)
{
    std::vector<std::pair<int, int>> full = sorting_network(n);
    if (method == StackMethod::kMedian) {
        std::vector<int> middle = {n / 2};
        if (n % 2 == 0)
            middle.push_back(n / 2 - 1);
        network_ = prune_network(full, n, middle);
    } else if (method == StackMethod::kSigma) {
        network_ = full;
        sorted_.resize(static_cast<size_t>(n) * L);
    }
}

uint64_t Combiner::combine(double *v, int count, double *out)
{
    // Lanes past the block's end hold zeros, so every lane computes on
    // defined values.
    if (count < L)
        for (int j = 0; j < n_; j++)
            std::fill(v + j * L + count, v + (j + 1) * L, 0.0);

    switch (method_) {
    case StackMethod::kMedian:
        median_block(network_.data(), network_.size(), n_, v, count, out);
        return 0;
    case StackMethod::kMean:
        mean_block(n_, v, count, out);
        return 0;
    case StackMethod::kSigma:
        break;
    }
    return sigma_block(network_.data(), network_.size(), n_, kappa_, v, sorted_.data(), count, out);
}
