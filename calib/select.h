// Exact medians of many values without holding them: ranks found by a few
// passes that count the values into buckets.
#ifndef LEVELKIT_CALIB_SELECT_H
#define LEVELKIT_CALIB_SELECT_H

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace calib {

// The values of ranks r and r + 1 (0-based, in increasing order; r + 1 is
// r's value again when r is the last) among the values value(0) ...
// value(n - 1) that are numbers, all of which lie within [lo, hi]. Each
// pass counts the values of the current range into 65536 buckets and keeps
// the bucket that holds rank r, bounded by the least and largest value it
// saw; a bucket of few values is sorted. `value` is called several times
// for each index, so it must be cheap and give the same value each time.
template <typename Value>
void select_ranks(const Value &value, size_t n, double lo, double hi, size_t r, double *at_r, double *at_next)
{
    constexpr size_t kBuckets = 65536, kFew = 4096;
    std::vector<uint32_t> count(kBuckets);
    std::vector<double> least(kBuckets), most(kBuckets);
    size_t skipped = 0;  // values below the range
    for (;;) {
        if (!(lo < hi)) {
            // Every value left is lo; rank r + 1 is among them, as it lies
            // past a bucket only when r is its bucket's last (below).
            *at_r = *at_next = lo;
            return;
        }
        // Halves, so that a range of the whole double span does not overflow.
        const double scale = static_cast<double>(kBuckets) / (hi / 2 - lo / 2);
        auto bucket = [&](double x) {
            const double b = (x / 2 - lo / 2) * scale;
            return b >= static_cast<double>(kBuckets - 1) ? kBuckets - 1 : static_cast<size_t>(b);
        };
        std::fill(count.begin(), count.end(), 0u);
        std::fill(least.begin(), least.end(), hi);
        std::fill(most.begin(), most.end(), lo);
        for (size_t i = 0; i < n; i++) {
            const double x = value(i);
            if (!(x >= lo && x <= hi))
                continue;
            const size_t b = bucket(x);
            count[b]++;
            least[b] = std::min(least[b], x);
            most[b] = std::max(most[b], x);
        }
        const size_t want = r - skipped;
        size_t before = 0, j = 0;
        while (j < kBuckets && before + count[j] <= want)
            before += count[j++];
        if (j == kBuckets) {  // cannot happen for a consistent `value`
            *at_r = *at_next = hi;
            return;
        }
        if (want + 1 == before + count[j]) {
            // r is the largest value of its bucket: r + 1 starts the next one.
            size_t k = j + 1;
            while (k < kBuckets && count[k] == 0)
                k++;
            *at_r = most[j];
            *at_next = k < kBuckets ? least[k] : most[j];
            return;
        }
        if (count[j] <= kFew) {
            std::vector<double> few;
            few.reserve(count[j]);
            const double a = least[j], b = most[j];
            for (size_t i = 0; i < n; i++) {
                const double x = value(i);
                if (x >= a && x <= b)
                    few.push_back(x);
            }
            std::sort(few.begin(), few.end());
            const size_t at = want - before;
            *at_r = few[at];
            *at_next = few[at + 1];  // within the bucket: r is not its last
            return;
        }
        skipped += before;
        lo = least[j];
        hi = most[j];
    }
}

// The median of the values that are numbers (the mean of the two middle
// values for an even count), NaN when there is none; *lo and *hi receive
// their least and largest.
template <typename Value>
double median_of(const Value &value, size_t n, double *lo_out = nullptr, double *hi_out = nullptr)
{
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    size_t total = 0;
    for (size_t i = 0; i < n; i++) {
        const double x = value(i);
        if (x != x)
            continue;
        lo = std::min(lo, x);
        hi = std::max(hi, x);
        total++;
    }
    if (lo_out)
        *lo_out = lo;
    if (hi_out)
        *hi_out = hi;
    if (total == 0)
        return std::numeric_limits<double>::quiet_NaN();
    double a, b;
    select_ranks(value, n, lo, hi, (total - 1) / 2, &a, &b);
    return total % 2 ? a : (a + b) / 2;
}

// The median absolute deviation from `median` of the same values.
template <typename Value>
double mad_of(const Value &value, size_t n, double median, double lo, double hi)
{
    auto dev = [&](size_t i) { return std::fabs(value(i) - median); };
    size_t total = 0;
    for (size_t i = 0; i < n; i++)
        total += value(i) == value(i);
    if (total == 0)
        return std::numeric_limits<double>::quiet_NaN();
    double a, b;
    select_ranks(dev, n, 0.0, std::max(hi - median, median - lo), (total - 1) / 2, &a, &b);
    return total % 2 ? a : (a + b) / 2;
}

}  // namespace calib

#endif
