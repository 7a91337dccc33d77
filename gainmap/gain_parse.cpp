#include "gainmap/gain_parse.h"

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "util/fatal.h"
#include "util/platform.h"

// Out of memory ends the program as Malloc does.
void reserve_gains(GainArray *gains, size_t cap)
{
    if (cap <= gains->cap)
        return;
    void *more = realloc(gains->values, cap * sizeof(double));
    if (!more)
        fatal_error("Malloc: Out of Memory\n");
    gains->values = static_cast<double *>(more);
    gains->cap = cap;
}

namespace {

// Gains [first, first + n) about to be parsed into place: their fresh pages
// mapped in with one call, not one fault each (a 61 Mpx map's gains are
// 120 000 pages; about an eighth less system time).
void map_in(double *values, size_t first, size_t n)
{
    platform::prefault_for_writing(values + first, n * sizeof(double));
}

// What the parse of one block gave.
struct Outcome {
    size_t first = 0;   // index of its first gain
    size_t pieces = 0;  // pieces in the block
    size_t parsed = 0;
    bool bad = false;   // the piece after the parsed ones holds no number
};

// The gains of a block that are still wanted: none past the total.
size_t wanted(const Outcome &o, size_t total)
{
    return o.first < total ? std::min(o.pieces, total - o.first) : 0;
}

// The result of the blocks in file order: the first piece without a
// number, or the end of the file before the last gain wanted.
GainRead conclude(const std::vector<Outcome> &outcomes, size_t total, GainArray *gains, int *index)
{
    size_t count = 0;
    for (const Outcome &o : outcomes) {
        if (o.first >= total)
            break;
        count = o.first + o.parsed;
        if (o.bad) {
            gains->count = count;
            *index = static_cast<int>(count);
            return GAINS_BAD;
        }
    }
    gains->count = count;
    if (count < total) {
        *index = static_cast<int>(count);
        return GAINS_EOF;
    }
    return GAINS_READ;
}

// ------------------------------------------------------------ in order

// One block of the file's bytes cut on piece boundaries: after an LF, or
// every 79 bytes of a line without one.
struct Block {
    std::vector<char> bytes;  // the carry, the block and slack
    size_t size = 0;          // bytes of whole pieces
};

// Cuts the stream into blocks; the bytes after a block's last cut are
// carried to the start of the next. Reads no more than `left` bytes, so
// that no more gains arrive than the array has room for.
struct Reader {
    FILE *f;
    size_t block;  // more than a piece, so that every full block cuts one
    unsigned long long left;
    char carry[kGainPiece];
    size_t carried;
    bool at_end;

    // False when the stream has no more bytes.
    bool fill(Block *b)
    {
        if (at_end)
            return false;
        // A small map needs no full block.
        size_t want = left < block ? static_cast<size_t>(left) : block;
        b->bytes.resize(kGainPiece + want + 16);
        char *data = b->bytes.data();
        memcpy(data, carry, carried);
        size_t got = want ? fread(data + carried, 1, want, f) : 0;
        left -= got;
        size_t total = carried + got;
        at_end = got < want || left == 0;
        size_t cut = total;
        if (!at_end) {
            size_t from = total;  // past the last LF, 0 without one
            while (from > 0 && data[from - 1] != '\n')
                from--;
            cut = from + (total - from) / kGainPiece * kGainPiece;
        }
        carried = total - cut;
        memcpy(carry, data + cut, carried);
        b->size = cut;
        return cut > 0;
    }
};

// One block after the other on the caller's thread; the gains' room grows
// as they arrive, for a stream of unknown size.
GainRead read_in_order(Reader *reader, size_t total, GainArray *gains, int *index,
                       const GainPlaced *placed = nullptr)
{
    Block b;
    std::vector<Outcome> outcomes;
    size_t next = 0;
    while (next < total && reader->fill(&b)) {
        const char *begin = b.bytes.data(), *end = begin + b.size;
        Outcome o;
        o.first = next;
        // A piece takes a byte at least: with room for as many gains as
        // the block has bytes, the parse itself finds where the block's
        // pieces end, and the pieces need no count of their own.
        const size_t bytes = b.size;
        if (gains->cap - std::min(gains->cap, o.first) >= std::min(bytes, total - o.first)) {
            // The block's gains take about a ninth of its bytes.
            map_in(gains->values, o.first, std::min(bytes / 9, total - o.first));
            o.parsed = parse_gain_pieces(begin, end, gains->values + o.first, std::min(bytes, total - o.first),
                                         &o.bad);
            o.pieces = o.parsed;
        } else {
            o.pieces = count_gain_pieces(begin, end);
            size_t need = o.first + wanted(o, total);
            if (need > gains->cap)
                reserve_gains(gains, std::max(need, std::min(total, 2 * gains->cap)));
            o.parsed = parse_gain_pieces(begin, end, gains->values + o.first, wanted(o, total), &o.bad);
        }
        if (placed && o.parsed > 0)
            (*placed)(o.first, o.parsed);
        outcomes.push_back(o);
        next += o.pieces;
        if (o.bad)
            break;
    }
    return conclude(outcomes, total, gains, index);
}

// read_in_order with each block's gains handed to take instead of kept.
// GAINS_REFUSED when take refused a block.
GainRead take_in_order(Reader *reader, size_t total, const GainTake &take, int *index)
{
    Block b;
    std::vector<Outcome> outcomes;
    std::unique_ptr<double[]> taken;
    size_t room = 0;
    size_t next = 0;
    while (next < total && reader->fill(&b)) {
        Outcome o;
        o.first = next;
        // A piece takes a byte at least: room for as many gains as the
        // block has bytes holds them all.
        const size_t want = std::min(b.size, total - o.first);
        if (want > room) {
            taken.reset(new double[want]);
            room = want;
        }
        o.parsed = parse_gain_pieces(b.bytes.data(), b.bytes.data() + b.size, taken.get(), want, &o.bad);
        o.pieces = o.parsed;
        if (o.parsed > 0 && !take(o.first, taken.get(), o.parsed))
            return GAINS_REFUSED;
        outcomes.push_back(o);
        next += o.pieces;
        if (o.bad)
            break;
    }
    GainArray none = {nullptr, 0, 0};
    return conclude(outcomes, total, &none, index);
}

// ------------------------------------------------------------ side by side

// Blocks read side by side, each at its own offset: block k holds the
// pieces from the first LF at or after its nominal start (base + k blocks,
// less one byte) to the same point of block k + 1, which it finds in a
// lookahead past its end. Each thread counts the pieces of the block it
// took, takes the index of its first gain from the block before, hands on
// the index after its own, and parses into place.
struct Spread {
    FILE *f;
    GainBlocks plan;
    long long base, end;  // the bytes of the gain lines
    size_t total;         // gains wanted
    double *values;       // null when the gains go to take
    size_t cap;           // room for gains in values
    const GainTake *take = nullptr;
    const GainPlaced *placed = nullptr;  // told of each block parsed into values
    size_t blocks;
    std::vector<Outcome> outcomes;  // by block, each written by its thread

    std::mutex lock;  // guards the three below
    size_t claimed = 0;
    bool enough = false;  // every gain wanted is under way, or one is bad
    bool failed = false;  // a line longer than the lookahead, or a short read

    // Each block tells its count of pieces; whichever thread tells the
    // last one missing before a block gives the first indexes of all the
    // blocks that are then known, and wakes their threads. A block waits
    // for the blocks before it to be counted, not for their threads to
    // take turns: on a busy machine a thread woken late held up every
    // block after it. Block k waits on linked[k % kLinkSlots]; blocks 64
    // apart share one, and a wake that finds the other waits on.
    static constexpr size_t kLinkSlots = 64;
    std::mutex linking;
    std::condition_variable linked[kLinkSlots];
    struct Told {
        bool told = false, ok = false;
        size_t pieces = 0, first = 0;
    };
    std::vector<Told> told;  // by block
    size_t links = 0;        // blocks whose first index is known: a run from 0
    size_t next_first = 0;   // the first index of block `links`
};

// The pieces of one block, as offsets into the buffer it was read into.
struct Span {
    long long first = 0, last = 0;
};

// Takes the next block into *k; false when none is left or none is needed.
bool claim(Spread *sp, size_t *k)
{
    std::lock_guard<std::mutex> hold(sp->lock);
    if (sp->enough || sp->failed || sp->claimed == sp->blocks)
        return false;
    *k = sp->claimed++;
    return true;
}

// No block is claimed after this; `failed` sends the caller back to
// reading in order.
void stop(Spread *sp, bool failed)
{
    std::lock_guard<std::mutex> hold(sp->lock);
    sp->failed = sp->failed || failed;
    sp->enough = true;
}

// Past the first LF of [at, at + lookahead), as an index of buf (which
// holds the file from byte `from`); the end of the bytes when they end
// first; -1 when the lookahead has no LF.
long long past_lf(const Spread &sp, const char *buf, long long from, long long at)
{
    long long stop = std::min(sp.end, at + static_cast<long long>(sp.plan.lookahead));
    const void *lf = memchr(buf + (at - from), '\n', static_cast<size_t>(stop - at));
    if (lf)
        return static_cast<const char *>(lf) - buf + 1;
    return stop == sp.end ? sp.end - from : -1;
}

// Reads block k, from the byte before its nominal start to the end of its
// lookahead, and finds its pieces. False on a short read or a lookahead
// without LF.
bool read_block(const Spread &sp, size_t k, char *buf, Span *span)
{
    const long long block = static_cast<long long>(sp.plan.block);
    const long long start = sp.base + static_cast<long long>(k) * block;
    const long long from = k == 0 ? start : start - 1;
    const long long next = start + block;
    const long long stop = std::min(sp.end, next - 1 + static_cast<long long>(sp.plan.lookahead));
    long long got = platform::read_at(sp.f, from, buf, static_cast<size_t>(stop - from));
    if (got != stop - from)
        return false;
    span->first = k == 0 ? 0 : past_lf(sp, buf, from, from);
    span->last = next >= sp.end ? sp.end - from : past_lf(sp, buf, from, next - 1);
    return span->first >= 0 && span->last >= 0;
}

// Tells block k's count, gives the first index of every block that is
// then known, and waits until block k's is. Every gain wanted being under
// way, or a block that could not be read, ends the claims.
size_t link(Spread *sp, size_t k, size_t pieces, bool ok)
{
    size_t from, to, first;
    {
        std::unique_lock<std::mutex> hold(sp->linking);
        sp->told[k] = {true, ok, pieces, 0};
        from = sp->links;
        for (; sp->links < sp->told.size() && sp->told[sp->links].told; sp->links++) {
            Spread::Told &t = sp->told[sp->links];
            t.first = sp->next_first;
            sp->next_first += t.pieces;
            // Every gain wanted is under way, or a block could not be read.
            if (!t.ok || sp->next_first >= sp->total)
                stop(sp, !t.ok);
        }
        to = sp->links;
        sp->linked[k % Spread::kLinkSlots].wait(hold, [&] { return sp->links > k; });
        first = sp->told[k].first;
    }
    for (size_t j = from; j < to; j++)
        if (j != k)
            sp->linked[j % Spread::kLinkSlots].notify_all();
    return first;
}

// Block k's gains parsed into their place in the array, once the blocks
// before it have told where that is.
Outcome place_block(Spread *sp, size_t k, bool ok, const char *begin, const char *end)
{
    Outcome o;
    if (ok && end > begin)
        o.pieces = count_gain_pieces(begin, end);
    o.first = link(sp, k, o.pieces, ok);
    size_t want = wanted(o, sp->total);
    if (ok && want > sp->cap - std::min(sp->cap, o.first)) {
        // More pieces than bytes: the file changed while it was read.
        stop(sp, true);
        ok = false;
    }
    if (ok && want > 0) {
        map_in(sp->values, o.first, want);
        o.parsed = parse_gain_pieces(begin, end, sp->values + o.first, want, &o.bad);
        if (sp->placed && o.parsed > 0)
            (*sp->placed)(o.first, o.parsed);
    }
    return o;
}

// Block k's gains parsed into `into` (room for a piece a byte) and handed
// to take, once the blocks before it have told where they lie. The pieces
// are counted first, as for a read into place, so that the next block's
// index is known a quick pass after the read: told only after the whole
// parse, every block after a thread held up (by the measuring it hands the
// gains to, or by a busy machine) waited as long.
Outcome take_block(Spread *sp, size_t k, bool ok, const char *begin, const char *end, double *into)
{
    Outcome o;
    if (ok && end > begin)
        o.pieces = count_gain_pieces(begin, end);
    o.first = link(sp, k, o.pieces, ok);
    const size_t want = wanted(o, sp->total);
    if (ok && want > 0) {
        o.parsed = parse_gain_pieces(begin, end, into, want, &o.bad);
        if (o.parsed > 0 && !(*sp->take)(o.first, into, o.parsed))
            stop(sp, true);
    }
    return o;
}

// One thread's buffers: the bytes of a block, and the gains handed on, a
// block's at a time (only the pages a block's gains fill are touched).
struct Buffers {
    std::unique_ptr<char[]> text;
    std::unique_ptr<double[]> taken;
};

size_t block_bytes(const GainBlocks &plan)
{
    return 1 + plan.block + plan.lookahead;
}

// Not zeroed: every byte parsed is read first.
Buffers make_buffers(const Spread &sp)
{
    const size_t bytes = block_bytes(sp.plan);
    Buffers b;
    b.text.reset(new char[bytes + 16]);
    if (sp.take)
        b.taken.reset(new double[bytes]);
    return b;
}

// One thread's share: blocks claimed in turn, until none is left. `mine`
// null: the thread makes its own buffers.
void spread_work(Spread *sp, Buffers *mine = nullptr)
{
    Buffers own;
    if (!mine) {
        own = make_buffers(*sp);
        mine = &own;
    }
    const size_t bytes = block_bytes(sp->plan);
    char *const buf = mine->text.get();
    double *const taken = mine->taken.get();
    if (sp->take) {
        // Both buffers mapped in with one call each, not a fault a page.
        // The gains take about a ninth of the block's bytes.
        platform::prefault_for_writing(buf, bytes);
        platform::prefault_for_writing(taken, bytes / 9 * sizeof(double));
    }
    size_t k;
    while (claim(sp, &k)) {
        Span span;
        bool ok = read_block(*sp, k, buf, &span);
        const char *begin = buf + span.first, *end = buf + span.last;
        Outcome o = sp->take ? take_block(sp, k, ok, begin, end, taken) : place_block(sp, k, ok, begin, end);
        sp->outcomes[k] = o;
        if (o.bad)
            stop(sp, false);
    }
}

// Returns false when the blocks cannot be cut this way (a line longer than
// the lookahead, or a file that changes while it is read): the caller then
// reads the file in order. `meanwhile` has run either way.
bool read_side_by_side(FILE *f, long long left, size_t total, GainArray *gains, const GainTake *take,
                       const GainBlocks &plan, const std::function<void()> &meanwhile,
                       GainRead *result, int *index, const GainPlaced *placed = nullptr)
{
    long long base = ftell(f);
    if (base < 0) {
        if (meanwhile)
            meanwhile();
        return false;
    }
    Spread sp;
    sp.f = f;
    sp.plan = plan;
    sp.base = base;
    sp.end = base + left;
    sp.total = total;
    sp.values = gains ? gains->values : nullptr;
    sp.cap = gains ? gains->cap : SIZE_MAX;
    sp.take = take;
    sp.placed = placed;
    sp.blocks = static_cast<size_t>((static_cast<unsigned long long>(left) + plan.block - 1) / plan.block);
    sp.outcomes.resize(sp.blocks);
    sp.told.resize(sp.blocks);
    std::vector<std::thread> helpers;
    // Eight blocks a thread at least: each thread holds a block of its own,
    // which must stay small beside the gains (a 16 Mpx map: 70 blocks,
    // eight threads, 17 MiB of blocks beside 130 MiB of gains).
    const size_t threads = std::min<size_t>(plan.threads, std::max<size_t>(2, sp.blocks / 8));
    // Gains handed on: every thread's buffers taken here, before any
    // thread starts. Taken by each thread beside the others' page faults,
    // the memory's growth (each time a stop of every thread touching new
    // pages) held the threads up for a good part of the read.
    std::vector<Buffers> buffers;
    for (size_t i = 0; take && i < threads; i++)
        buffers.push_back(make_buffers(sp));
    for (size_t i = 1; i < threads; i++) {
        try {
            helpers.emplace_back(spread_work, &sp, take ? &buffers[i] : nullptr);
        } catch (const std::system_error &) {
            break;
        }
    }
    // The caller's own work first, then its share of the blocks that are
    // left.
    if (meanwhile)
        meanwhile();
    spread_work(&sp, take ? &buffers[0] : nullptr);
    for (auto &t : helpers)
        t.join();
    if (sp.failed)
        return false;
    sp.outcomes.resize(sp.claimed);
    GainArray none = {nullptr, 0, 0};
    *result = conclude(sp.outcomes, total, gains ? gains : &none, index);
    return true;
}

// Whether a stream of `left` bytes is read side by side.
bool worth_sharing(long long left, const GainBlocks &plan)
{
    return left >= 0 && plan.threads >= 2 &&
           static_cast<unsigned long long>(left) / plan.block >= plan.min_blocks;
}

}  // namespace

// Blocks of 2 MiB: a map of a few blocks on is worth sharing out among the
// cores the process may use (up to 16), one thread each.
GainBlocks default_gain_blocks()
{
    GainBlocks plan;
    plan.block = size_t{2} << 20;
    plan.lookahead = size_t{64} << 10;
    plan.threads = std::min(platform::usable_cores(), 16u);
    plan.min_blocks = 4;
    return plan;
}

GainRead read_gain_lines(FILE *f, int n, GainArray *gains, int *index)
{
    return read_gain_lines_in_blocks(f, n, gains, index, default_gain_blocks());
}

// Every gain takes at least one byte, so room for the file's bytes or n
// gains, the fewer, holds them all. Memory: the gains and a block a thread.
GainRead read_gain_lines_in_blocks(FILE *f, int n, GainArray *gains, int *index, const GainBlocks &plan,
                                   const std::function<void()> &meanwhile)
{
    const size_t total = n > 0 ? static_cast<size_t>(n) : 0;
    const size_t block = std::max<size_t>(plan.block, 1);
    long long left = platform::bytes_left(f);
    Reader reader{f, std::max<size_t>(block, kGainPiece + 1),
                  left >= 0 ? static_cast<unsigned long long>(left) : ULLONG_MAX, {}, 0, false};
    if (left < 0) {
        if (meanwhile)
            meanwhile();
        return read_in_order(&reader, total, gains, index);
    }

    reserve_gains(gains, std::min(static_cast<size_t>(left), total));
    GainBlocks spread = plan;
    spread.block = block;
    GainRead result;
    if (worth_sharing(left, spread)) {
        if (read_side_by_side(f, left, total, gains, nullptr, spread, meanwhile, &result, index))
            return result;
    } else if (meanwhile) {
        meanwhile();
    }
    // The stream has not moved: it is read from the first gain on.
    return read_in_order(&reader, total, gains, index);
}

GainRead read_gain_lines_placed(FILE *f, int n, GainArray *gains, int *index, const GainBlocks &plan,
                                const GainPlaced &placed)
{
    const size_t total = n > 0 ? static_cast<size_t>(n) : 0;
    const long long left = platform::bytes_left(f);
    const long long at = ftell(f);
    if (left < 0 || at < 0 || gains->cap < total)
        return GAINS_REFUSED;
    GainBlocks spread = plan;
    spread.block = std::max<size_t>(plan.block, 1);
    GainRead result;
    if (worth_sharing(left, spread))
        return read_side_by_side(f, left, total, gains, nullptr, spread, {}, &result, index, &placed)
                   ? result
                   : GAINS_REFUSED;
    Reader reader{f, std::max<size_t>(spread.block, kGainPiece + 1), static_cast<unsigned long long>(left), {}, 0,
                  false};
    return read_in_order(&reader, total, gains, index, &placed);
}

GainRead stream_gain_lines(FILE *f, int n, int *index, const GainBlocks &plan, const GainTake &take,
                           const std::function<void()> &meanwhile)
{
    const size_t total = n > 0 ? static_cast<size_t>(n) : 0;
    GainBlocks spread = plan;
    spread.block = std::max<size_t>(plan.block, 1);
    const long long left = platform::bytes_left(f);
    const long long at = ftell(f);
    GainRead result;
    if (worth_sharing(left, spread))
        return read_side_by_side(f, left, total, nullptr, &take, spread, meanwhile, &result, index)
                   ? result
                   : GAINS_REFUSED;
    if (meanwhile)
        meanwhile();
    // Only a file can be read again from the first gain, should take
    // refuse a block.
    if (left < 0 || at < 0)
        return GAINS_REFUSED;
    Reader reader{f, std::max<size_t>(spread.block, kGainPiece + 1), static_cast<unsigned long long>(left), {}, 0,
                  false};
    result = take_in_order(&reader, total, take, index);
    if (result == GAINS_REFUSED && fseek(f, at, SEEK_SET) != 0)
        fatal_error("Error seeking in the gain map\n");
    return result;
}
