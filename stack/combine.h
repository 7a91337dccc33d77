// Combining the values of many frames pixel by pixel: median, mean, and
// the mean after iterative sigma clipping. Blocks of pixels are combined at
// once, so that the selection runs as a sorting network across pixels.
#ifndef LEVELKIT_STACK_COMBINE_H
#define LEVELKIT_STACK_COMBINE_H

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

enum class StackMethod { kMedian, kMean, kSigma };

// A sorting network for n values: comparators (a, b), a < b, applied in
// order, each leaving the smaller value at a. Batcher's odd-even merge sort,
// valid for any n.
std::vector<std::pair<int, int>> sorting_network(int n);
// The comparators of `network` that the values at the positions `wanted`
// depend on: applied alone, they leave those positions as the whole network
// does.
std::vector<std::pair<int, int>> prune_network(const std::vector<std::pair<int, int>> &network,
                                               int n, const std::vector<int> &wanted);

// The sigma-clipping rounds at most, and the fewest values clipping goes on with.
constexpr int kSigmaRounds = 10;
constexpr int kSigmaFewest = 3;

// Frame j's values at pixels offset ... offset + count - 1 (count <=
// Combiner::kLanes) into values[j * Combiner::kLanes + p], in double:
// (sample - bias) with a negative difference 0, times scale[j]. bias may be
// null (0).
void load_block(const uint16_t *const *frames, const uint16_t *bias, const double *scale, int n,
                size_t offset, int count, double *values);
// load_block with a scale for each lane of each frame: values[j * kLanes
// + p] is scaled by lane_scale[j * kLanes + p] (a colour flat's pixels
// take their channel's scale).
void load_block_lanes(const uint16_t *const *frames, const uint16_t *bias, const double *lane_scale, int n,
                      size_t offset, int count, double *values);
// load_block_lanes with a difference from the bias below 0 kept, as a
// float master holds it.
void load_block_less_bias(const uint16_t *const *frames, const uint16_t *bias, const double *lane_scale, int n,
                          size_t offset, int count, double *values);
// Float frames' values: (sample - bias) times lane_scale[j * kLanes + p],
// in double, a difference below 0 kept (as a float master holds it);
// not-a-number samples give not-a-number. bias may be null (0).
void load_float_block(const float *const *frames, const float *bias, const double *lane_scale, int n,
                      size_t offset, int count, double *values);
// Results rounded to the nearest integer, halves away from zero, and
// clamped to 0 ... 65535.
void store_block(const double *results, int count, uint16_t *dest);

// One per thread: holds the network and the block's scratch space.
class Combiner {
public:
    // Pixels combined at once.
    static constexpr int kLanes = 32;

    Combiner(StackMethod method, int n, double kappa);

    // values[j * kLanes + p] holds frame j's value at pixel p of the block,
    // for the first `count` lanes (count <= kLanes); the values are
    // overwritten. out[p] receives each pixel's result. Returns how many
    // values sigma clipping dropped (0 for the other methods).
    uint64_t combine(double *values, int count, double *out);

private:
    StackMethod method_;
    int n_;
    double kappa_;
    std::vector<std::pair<int, int>> network_;
    std::vector<double> sorted_;
};

#endif
