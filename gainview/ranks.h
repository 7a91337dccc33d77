// Exact order statistics (the median, the percentiles of the colour scale)
// of tens of millions of gains without sorting them or holding a copy.
//
// A sample of the gains gives, for each rank wanted, a narrow bracket of
// values around it. One pass over the gains (levelview's measuring pass)
// counts, for every bracket, the gains below it and at its two ends, and
// keeps only the gains strictly inside it. Nearly always every rank then
// falls inside its bracket and is found among the kept gains; when the
// sample misled, or too many gains fell inside, further passes narrow the
// range by histograms of the gains' bit patterns until it is small enough.
// The answer is exact either way.
#ifndef LEVELKIT_GAINVIEW_RANKS_H
#define LEVELKIT_GAINVIEW_RANKS_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

// At most this many ranks (and so brackets) at once: two for each of three
// percentiles.
constexpr int kMaxRanks = 6;

struct RankTuning {
    size_t sample = size_t{1} << 17;  // gains drawn to place the brackets
    size_t keep = size_t{1} << 20;    // gains kept inside brackets: at least this...
    size_t keep_share = 32;           // ...or one in this many of all the gains
    size_t select = size_t{1} << 14;  // kept gains few enough to select a rank among
    unsigned draw_threads = 0;        // threads drawing the sample (0: as the pass's)
};

// One bracket [lo, hi]: the gains below lo are counted, those equal to lo
// or hi counted apart, those strictly between kept.
struct Bracket {
    double lo, hi;
};

// What one thread saw of the brackets.
struct BracketTally {
    uint64_t below[kMaxRanks] = {}, at_lo[kMaxRanks] = {}, at_hi[kMaxRanks] = {};
    uint64_t inside[kMaxRanks] = {};
    std::vector<double> kept[kMaxRanks];
    // The kept gains counted in 4096 ranges of their bracket's keys as they
    // are kept (RankFinder::prepare), the first narrowing of the ranks.
    std::vector<uint32_t> counts[kMaxRanks];
};

class RankFinder {
public:
    // Brackets for ranks at the given shares (0 to 1) of the gains that
    // take part, of which there are at most `expected`, from the gains
    // `draw` returns: it is called up to tuning.sample times with positions
    // below `positions`, and gives false for a gain that takes no part.
    // `threads` share the measuring pass.
    RankFinder(const std::vector<double> &shares, uint64_t expected, const RankTuning &tuning,
               const std::function<bool(size_t, double *)> &draw, size_t positions, unsigned threads);

    // The gains one thread keeps for a bracket at most.
    size_t room() const { return room_; }

    // The brackets, in increasing order and apart from each other.
    int brackets() const { return static_cast<int>(brackets_.size()); }
    const Bracket *bracket_list() const { return brackets_.data(); }

    // Per gain, in any thread with its own tally. The measuring pass counts
    // the gains below each bracket itself (in registers) and calls this
    // only for a gain within bracket b, which few are.
    void take_within(int b, double g, BracketTally *t) const;
    // A thread's tally made ready: the kept gains counted as they are kept.
    void prepare(BracketTally *t) const;

    // After the pass: the gains at `ranks` (0-based; ranks[i] lies at about
    // shares[i]), from the tallies of every thread, the number of gains
    // that took part and their extremes. `scan` runs a further pass when one is
    // needed: it calls its argument on every gain that takes part (in any
    // order, in several threads at once, each with its own thread index
    // below `threads`).
    using Visit = std::function<void(unsigned thread, double g)>;
    using Scan = std::function<void(const Visit &)>;
    std::vector<double> finish(const std::vector<uint64_t> &ranks, std::vector<BracketTally> &tallies,
                               uint64_t counted, double min,
                               double max, unsigned threads, const Scan &scan);

private:
    void set_ranges();  // first_key_ and shift_ from the brackets
    std::vector<uint64_t> ranks_;
    std::vector<Bracket> brackets_;  // ranks close together share one
    std::vector<int> bracket_of_;    // by rank
    size_t cap_ = 0;                 // gains kept in all, across threads
    size_t room_ = 0;                // gains one thread may keep for a bracket
    size_t select_ = 1;              // RankTuning::select
    std::vector<uint64_t> first_key_;  // by bracket: the least key inside it
    std::vector<int> shift_;           // and the shift that gives its range of 4096
};

// The order-preserving 64-bit key of a double that is not NaN (-0 as
// +0, so that keys are equal where gains compare equal), and back.
inline uint64_t gain_key(double g)
{
    g += 0.0;
    uint64_t bits;
    memcpy(&bits, &g, sizeof bits);
    return (bits >> 63) ? ~bits : bits | (uint64_t{1} << 63);
}
double key_gain(uint64_t k);

#endif
