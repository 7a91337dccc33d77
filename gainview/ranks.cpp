#include "gainview/ranks.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "gainview/workers.h"

double key_gain(uint64_t k)
{
    uint64_t bits = (k >> 63) ? k & ~(uint64_t{1} << 63) : ~k;
    double g;
    memcpy(&g, &bits, sizeof g);
    return g;
}

namespace {

constexpr size_t kDrawParts = 16;

constexpr int kHistBits = 12;

int bit_width(uint64_t v)
{
    int n = 0;
    while (v) {
        n++;
        v >>= 1;
    }
    return n;
}

}  // namespace

RankFinder::RankFinder(const std::vector<double> &shares, uint64_t expected, const RankTuning &tuning,
                       const std::function<bool(size_t, double *)> &draw, size_t positions,
                       unsigned threads)
{
    cap_ = std::max(tuning.keep, static_cast<size_t>(expected / std::max<size_t>(tuning.keep_share, 1)));
    // The threads take the rows in turn, so each sees about its share;
    // twice that, for a thread that took more.
    room_ = 2 * cap_ / std::max(threads, 1u) + 1;
    select_ = std::max<size_t>(tuning.select, 1);
    const double inf = std::numeric_limits<double>::infinity();
    bracket_of_.assign(shares.size(), 0);

    std::vector<double> sample;
    if (expected > cap_ && positions > 0) {
        // A fixed pseudo-random draw, in kDrawParts parts of their own
        // seeds whatever the threads: the same map always gives the same
        // brackets, and no pattern in the map lines up with the draw. Each
        // draw is a cache miss, so the parts go to the threads.
        std::vector<std::vector<double>> parts(kDrawParts);
        auto draw_part = [&](size_t part) {
            uint64_t x = 0x9E3779B97F4A7C15ull * (part + 1);
            std::vector<double> &out = parts[part];
            out.reserve(tuning.sample / kDrawParts + 1);
            for (size_t d = part; d < tuning.sample; d += kDrawParts) {
                x ^= x << 13;
                x ^= x >> 7;
                x ^= x << 17;
                double g;
                if (draw(static_cast<size_t>(x % positions), &g))
                    out.push_back(g);
            }
        };
        const unsigned helping = static_cast<unsigned>(
            std::min<size_t>(std::max(1u, tuning.draw_threads ? tuning.draw_threads : threads), kDrawParts));
        run_parts(helping, kDrawParts, [&](unsigned, size_t part) { draw_part(part); });
        sample.reserve(tuning.sample);
        for (const auto &part : parts)
            sample.insert(sample.end(), part.begin(), part.end());
    }
    const size_t s = sample.size();
    if (s < 1024) {
        // Few enough gains to keep them all, or no sample worth the name.
        brackets_.push_back({-inf, inf});
        set_ranges();
        return;
    }

    // Each rank's bracket: its place in the sample, widened by three
    // standard deviations of a sample quantile and a little more. It misses
    // about once in a few hundred maps, and a miss costs a further pass,
    // not a wrong answer; a wider one would keep more gains every time.
    struct Span {
        long long lo, hi;
    };
    std::vector<size_t> order(shares.size());
    for (size_t i = 0; i < order.size(); i++)
        order[i] = i;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return shares[a] < shares[b]; });
    std::vector<Span> spans;
    for (size_t i : order) {
        double p = std::min(1.0, std::max(0.0, shares[i]));
        double at = p * static_cast<double>(s);
        double margin = 3 * std::sqrt(static_cast<double>(s) * p * (1 - p)) + 8;
        Span sp = {static_cast<long long>(std::floor(at - margin)), static_cast<long long>(std::ceil(at + margin))};
        if (!spans.empty() && sp.lo <= spans.back().hi)
            spans.back().hi = std::max(spans.back().hi, sp.hi);
        else
            spans.push_back(sp);
        bracket_of_[i] = static_cast<int>(spans.size()) - 1;
    }
    // The sample values at the spans' ends, in increasing order of place.
    std::vector<long long> places;
    for (const Span &sp : spans) {
        places.push_back(sp.lo);
        places.push_back(sp.hi);
    }
    // A place beyond the sample's ends takes the end itself, not an
    // infinity: the bracket's 4096 ranges then span its gains (an
    // infinite end put them all in one range, and cost a pass more). A
    // rank beyond the sample's lowest or highest gain, which takes a
    // further pass, is as rare as a miss of the margins.
    const auto ends = std::minmax_element(sample.begin(), sample.end());
    const double lowest = *ends.first, highest = *ends.second;
    auto first = sample.begin();
    std::vector<double> at_place(places.size());
    for (size_t i = 0; i < places.size(); i++) {
        long long p = places[i];
        if (p < 0) {
            at_place[i] = lowest;
            continue;
        }
        if (p >= static_cast<long long>(s)) {
            at_place[i] = highest;
            continue;
        }
        auto nth = sample.begin() + p;
        if (nth >= first) {
            std::nth_element(first, nth, sample.end());
            first = nth;
        }
        at_place[i] = *nth;
    }
    for (size_t b = 0; b < spans.size(); b++)
        brackets_.push_back({at_place[2 * b], at_place[2 * b + 1]});
    set_ranges();
}

void RankFinder::set_ranges()
{
    for (const Bracket &k : brackets_) {
        const uint64_t first = gain_key(k.lo) + 1, last = gain_key(k.hi) - 1;
        first_key_.push_back(first);
        shift_.push_back(last >= first ? std::max(0, bit_width(last - first) - kHistBits) : 0);
    }
}

void RankFinder::take_within(int b, double g, BracketTally *t) const
{
    const Bracket &k = brackets_[b];
    if (g == k.lo) {
        t->at_lo[b]++;
    } else if (g == k.hi) {
        t->at_hi[b]++;
    } else {
        t->inside[b]++;
        if (t->kept[b].size() < room_) {
            t->kept[b].push_back(g);
            if (!t->counts[b].empty())
                t->counts[b][(gain_key(g) - first_key_[b]) >> shift_[b]]++;
        }
    }
}

void RankFinder::prepare(BracketTally *t) const
{
    for (size_t b = 0; b < brackets_.size(); b++)
        t->counts[b].assign(size_t{1} << kHistBits, 0);
}

namespace {

// A rank not yet found: it lies among the keys klo..khi, and `below` gains
// have smaller keys.
struct Open {
    size_t rank;
    uint64_t klo, khi, below;
    bool gather;  // few enough gains in the range to keep them
};

// A rank found among the kept gains of bracket b: the gain of place j
// among them (from 0), its key within klo..khi.
struct KeptRank {
    size_t rank;
    int b;
    uint64_t j, klo, khi;
};

// The kept gains at the given places, found where each thread kept them:
// a histogram of 4096 key ranges narrows each place's range until the
// range holds few enough gains to select among; every pass counts the
// threads' gains side by side. Nothing is copied but those few gains.
void rank_kept(std::vector<BracketTally> &tallies, std::vector<KeptRank> within, size_t select, unsigned threads,
               std::vector<double> *result)
{
    const size_t bins = size_t{1} << kHistBits, nt = tallies.size();
    // The first narrowing from the counts the threads made as they kept
    // the gains, where every thread made them.
    bool counted = true;
    for (const KeptRank &k : within)
        for (const BracketTally &t : tallies)
            counted = counted && (t.counts[k.b].size() == bins || t.kept[k.b].empty());
    for (bool first = true; !within.empty(); first = false) {
        const size_t nw = within.size();
        // A thread for each 2^18 gains the pass looks at: a few hundred
        // thousand take less time than threads take to start.
        size_t looked_at = 0;
        for (const KeptRank &k : within)
            for (const BracketTally &t : tallies)
                looked_at += t.kept[k.b].size();
        const unsigned sharing = static_cast<unsigned>(std::min<size_t>(threads, 1 + (looked_at >> 18)));
        std::vector<int> shift(nw);
        for (size_t w = 0; w < nw; w++)
            shift[w] = std::max(0, bit_width(within[w].khi - within[w].klo) - kHistBits);
        // A histogram a place and a thread, or for the threads' counts one
        // a place, summed here.
        const bool from_counts = first && counted;
        const size_t nh = from_counts ? 1 : nt;
        std::vector<uint64_t> hist(nh * nw * bins, 0);
        if (from_counts) {
            for (size_t w = 0; w < nw; w++)
                for (size_t t = 0; t < nt; t++) {
                    const std::vector<uint32_t> &c = tallies[t].counts[within[w].b];
                    for (size_t bin = 0; bin < c.size(); bin++)
                        hist[w * bins + bin] += c[bin];
                }
        } else run_parts(sharing, nt, [&](unsigned, size_t t) {
            for (size_t w = 0; w < nw; w++) {
                const KeptRank &k = within[w];
                uint64_t *h = &hist[(t * nw + w) * bins];
                for (double g : tallies[t].kept[k.b]) {
                    const uint64_t key = gain_key(g);
                    if (key >= k.klo && key <= k.khi)
                        h[(key - k.klo) >> shift[w]]++;
                }
            }
        });
        std::vector<KeptRank> narrower, few;
        for (size_t w = 0; w < nw; w++) {
            KeptRank k = within[w];
            uint64_t seen = 0;
            for (size_t bin = 0; bin < bins; bin++) {
                uint64_t c = 0;
                for (size_t t = 0; t < nh; t++)
                    c += hist[(t * nw + w) * bins + bin];
                if (seen + c > k.j) {
                    k.j -= seen;
                    k.klo += static_cast<uint64_t>(bin) << shift[w];
                    k.khi = std::min(k.khi, k.klo + ((uint64_t{1} << shift[w]) - 1));
                    (c <= select || k.klo == k.khi ? few : narrower).push_back(k);
                    break;
                }
                seen += c;
            }
        }
        // The few gains of each place's range, gathered side by side and
        // joined in the threads' order, and the place among them. A range
        // of one key holds equal gains: its first one is the answer.
        // Places that share a range (the two about a median, as a rule)
        // share its gathering.
        std::vector<KeptRank> ranges;
        std::vector<size_t> range_of(few.size());
        for (size_t w = 0; w < few.size(); w++) {
            size_t r = 0;
            while (r < ranges.size() &&
                   !(ranges[r].b == few[w].b && ranges[r].klo == few[w].klo && ranges[r].khi == few[w].khi))
                r++;
            if (r == ranges.size())
                ranges.push_back(few[w]);
            range_of[w] = r;
        }
        const size_t nr = ranges.size();
        std::vector<std::vector<double>> part(nt * nr);
        run_parts(sharing, nt, [&](unsigned, size_t t) {
            for (size_t r = 0; r < nr; r++) {
                const KeptRank &k = ranges[r];
                std::vector<double> &g = part[t * nr + r];
                for (double v : tallies[t].kept[k.b]) {
                    const uint64_t key = gain_key(v);
                    if (key >= k.klo && key <= k.khi) {
                        g.push_back(v);
                        if (k.klo == k.khi)
                            break;
                    }
                }
            }
        });
        std::vector<std::vector<double>> gathered(nr);
        for (size_t r = 0; r < nr; r++)
            for (size_t t = 0; t < nt; t++)
                gathered[r].insert(gathered[r].end(), part[t * nr + r].begin(), part[t * nr + r].end());
        for (size_t w = 0; w < few.size(); w++) {
            const KeptRank &k = few[w];
            std::vector<double> &g = gathered[range_of[w]];
            if (k.klo == k.khi && !g.empty()) {
                (*result)[k.rank] = g.front();
            } else if (k.j < g.size()) {
                std::nth_element(g.begin(), g.begin() + static_cast<long>(k.j), g.end());
                (*result)[k.rank] = g[k.j];
            }
        }
        within.swap(narrower);
    }
}

}  // namespace

std::vector<double> RankFinder::finish(const std::vector<uint64_t> &ranks, std::vector<BracketTally> &tallies,
                                       uint64_t counted, double min, double max, unsigned threads,
                                       const Scan &scan)
{
    ranks_ = ranks;
    std::vector<double> result(ranks_.size(), std::numeric_limits<double>::quiet_NaN());
    if (counted == 0)
        return result;
    const size_t nb = brackets_.size();
    // The kept gains stay in each thread's tally: they are ranked where
    // they lie, in parallel, not gathered into one array first.
    BracketTally sum;
    size_t kept_in[kMaxRanks] = {};
    for (size_t b = 0; b < nb; b++) {
        for (BracketTally &t : tallies) {
            sum.below[b] += t.below[b];
            sum.at_lo[b] += t.at_lo[b];
            sum.at_hi[b] += t.at_hi[b];
            sum.inside[b] += t.inside[b];
            kept_in[b] += t.kept[b].size();
        }
    }

    const uint64_t kmin = gain_key(min), kmax = gain_key(max);
    std::vector<Open> open;
    // Ranks in increasing order, so that each nth_element works on what the
    // previous one left above its place.
    std::vector<size_t> order(ranks_.size());
    for (size_t i = 0; i < order.size(); i++)
        order[i] = i;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return ranks_[a] < ranks_[b]; });
    std::vector<KeptRank> within;
    for (size_t i : order) {
        const uint64_t r = ranks_[i];
        const int b = bracket_of_[i];
        const Bracket &k = brackets_[b];
        const uint64_t lo_end = sum.below[b], at_lo_end = lo_end + sum.at_lo[b];
        const uint64_t in_end = at_lo_end + sum.inside[b], hi_end = in_end + sum.at_hi[b];
        if (r < lo_end) {
            open.push_back({i, kmin, gain_key(k.lo) - 1, 0, false});
        } else if (r < at_lo_end) {
            result[i] = k.lo;
        } else if (r < in_end) {
            if (kept_in[b] == sum.inside[b])
                within.push_back({i, b, r - at_lo_end, gain_key(k.lo) + 1, gain_key(k.hi) - 1});
            else
                open.push_back({i, gain_key(k.lo) + 1, gain_key(k.hi) - 1, at_lo_end, false});
        } else if (r < hi_end) {
            result[i] = k.hi;
        } else {
            open.push_back({i, gain_key(k.hi) + 1, kmax, hi_end, false});
        }
    }
    rank_kept(tallies, within, select_, threads, &result);
    for (BracketTally &t : tallies)
        for (size_t b = 0; b < nb; b++)
            std::vector<double>().swap(t.kept[b]);

    // Narrowing passes: a histogram of 4096 key ranges for each open rank,
    // or, once its range holds few enough gains, those gains themselves.
    const size_t bins = size_t{1} << kHistBits;
    while (!open.empty()) {
        for (size_t o = 0; o < open.size();) {
            if (open[o].klo >= open[o].khi) {
                result[open[o].rank] = key_gain(open[o].klo);
                open.erase(open.begin() + static_cast<long>(o));
            } else {
                o++;
            }
        }
        if (open.empty())
            break;
        const size_t no = open.size();
        std::vector<int> shift(no);
        for (size_t o = 0; o < no; o++)
            shift[o] = std::max(0, bit_width(open[o].khi - open[o].klo) - kHistBits);
        std::vector<std::vector<uint64_t>> hist(threads * no);
        std::vector<std::vector<double>> kept(threads * no);
        for (size_t o = 0; o < no; o++)
            for (unsigned t = 0; t < threads; t++)
                if (!open[o].gather)
                    hist[t * no + o].assign(bins, 0);
        scan([&](unsigned t, double g) {
            uint64_t key = gain_key(g);
            for (size_t o = 0; o < no; o++) {
                const Open &op = open[o];
                if (key < op.klo || key > op.khi)
                    continue;
                if (op.gather)
                    kept[t * no + o].push_back(g);
                else
                    hist[t * no + o][(key - op.klo) >> shift[o]]++;
            }
        });
        for (size_t o = 0; o < no; o++) {
            Open &op = open[o];
            const uint64_t want = ranks_[op.rank] - op.below;
            if (op.gather) {
                std::vector<double> all;
                for (unsigned t = 0; t < threads; t++) {
                    all.insert(all.end(), kept[t * no + o].begin(), kept[t * no + o].end());
                    std::vector<double>().swap(kept[t * no + o]);
                }
                if (want < all.size()) {
                    std::nth_element(all.begin(), all.begin() + static_cast<long>(want), all.end());
                    result[op.rank] = all[want];
                }
                op.klo = op.khi = 0;  // done
                op.rank = ranks_.size();
                continue;
            }
            uint64_t seen = 0;
            bool found = false;
            for (size_t j = 0; j < bins && !found; j++) {
                uint64_t c = 0;
                for (unsigned t = 0; t < threads; t++)
                    c += hist[t * no + o][j];
                if (seen + c > want) {
                    op.below += seen;
                    op.klo += static_cast<uint64_t>(j) << shift[o];
                    uint64_t width = (uint64_t{1} << shift[o]) - 1;
                    op.khi = std::min(op.khi, op.klo + width);
                    op.gather = c <= cap_;
                    found = true;
                }
                seen += c;
            }
            if (!found) {
                // The gains changed under the passes: cannot happen with one
                // array, but never loop on it.
                op.rank = ranks_.size();
            }
        }
        open.erase(std::remove_if(open.begin(), open.end(), [&](const Open &op) { return op.rank == ranks_.size(); }),
                   open.end());
    }
    return result;
}
