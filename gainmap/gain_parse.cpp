#include "gainmap/gain_parse.h"

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "util/platform.h"
#include "util/util.h"

namespace {

// Powers of ten that a double holds exactly.
constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                             1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                             1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
constexpr int kMaxPow10 = 22;
constexpr uint64_t kMaxExact = uint64_t{1} << 53;
constexpr int kMaxDigits = 19;  // 19 decimal digits always fit 64 bits

// Blanks that may end a number or precede it on the same line.
inline bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

inline bool is_digit(char c)
{
    return static_cast<unsigned char>(c - '0') < 10;
}

// Eight bytes as a little-endian word: the first byte lowest.
inline uint64_t load_le64(const char *p)
{
    uint64_t w;
    memcpy(&w, p, sizeof w);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    w = __builtin_bswap64(w);
#endif
    return w;
}

constexpr uint64_t kHigh = 0xF0F0F0F0F0F0F0F0;
constexpr uint64_t kLow = 0x0F0F0F0F0F0F0F0F;

// Non-zero in each byte of w that is not an ASCII digit.
inline uint64_t non_digits(uint64_t w)
{
    return ((w & kHigh) ^ 0x3030303030303030) | (((w & kLow) + 0x0606060606060606) & kHigh);
}

// The number written by eight digit values (0 to 9, one a byte), the most
// significant in the lowest byte.
inline uint64_t eight_digits(uint64_t d)
{
    d = d * 10 + (d >> 8);
    return ((d & 0x000000FF000000FF) * (100 + (uint64_t{1000000} << 32)) +
            ((d >> 16) & 0x000000FF000000FF) * (1 + (uint64_t{10000} << 32))) >>
           32;
}

// The line levelmap writes: 1 to 7 digits, ".", 6 digits and LF, read
// sixteen bytes at a time without a branch on the digits; p has at least
// 16 bytes after it. Sets *micros to the digits as one integer, a million
// times the gain, and returns the line's length, or 0 for any other form.
inline size_t take_plain_micros(const char *p, double *micros)
{
    uint64_t w = load_le64(p);
    uint64_t odd = non_digits(w);
    // Gains from 0 to 9.999999, nearly every line of a flat's map: the
    // digit before the point moves into the point's place, and eight
    // digits make the integer.
    if ((odd & 0xFFFFFFFFFFFF00FF) == 0 && (w >> 8 & 0xFF) == '.' && p[8] == '\n') {
        uint64_t d = (w & kLow & 0xFFFFFFFFFFFF0000) | (w & 0x0F) << 8;
        *micros = static_cast<double>(static_cast<int64_t>(eight_digits(d)));
        return 9;
    }
    if (odd == 0)
        return 0;
    unsigned point = static_cast<unsigned>(__builtin_ctzll(odd)) / 8;
    uint64_t f = load_le64(p + point + 1);
    if (point == 0 || p[point] != '.' || (non_digits(f) & 0x0000FFFFFFFFFFFF) != 0 ||
        (f >> 48 & 0xFF) != '\n')
        return 0;
    uint64_t whole = eight_digits((w & kLow & ((uint64_t{1} << 8 * point) - 1)) << 8 * (8 - point));
    uint64_t fraction = eight_digits((f & kLow & 0x0000FFFFFFFFFFFF) << 16);
    // At most 13 digits: exact in a double.
    *micros = static_cast<double>(static_cast<int64_t>(whole * 1000000 + fraction));
    return point + 8;
}

// An exact integer over 10^6 in one division: the correctly rounded double,
// as in take_gain.
inline double from_micros(double micros)
{
    return micros / 1e6;
}

const char *piece_end(const char *p, const char *limit)
{
    const void *lf = memchr(p, '\n', static_cast<size_t>(limit - p));
    return lf ? static_cast<const char *>(lf) + 1 : limit;
}

// Anything the plain form does not cover (exponents, hexadecimal, inf and
// nan, long mantissas, stray bytes, no number at all) is scanned by the
// reference itself, on a NUL-terminated copy of the piece.
const char *take_gain_slowly(const char *p, const char *limit, double *gain, bool *ok)
{
    const char *end = piece_end(p, limit);
    char line[kGainPiece + 1];
    size_t len = static_cast<size_t>(end - p);
    memcpy(line, p, len);
    line[len] = '\0';
    *ok = sscanf(line, "%lf", gain) == 1;
    return end;
}

}  // namespace

// The plain form: blanks, a sign, decimal digits with at most one point,
// then a blank, LF or the piece's end. Its digits up to 19, as an integer
// m <= 2^53 over 10^k with k <= 22, give in one division the correctly
// rounded double, the value strtod (and so sscanf) gives, for a few byte
// tests a character and one division.
const char *take_gain(const char *p, const char *limit, double *gain, bool *ok)
{
    const char *s = p;
    while (s < limit && (*s == ' ' || *s == '\t'))
        s++;
    bool negative = false;
    if (s < limit && (*s == '-' || *s == '+')) {
        negative = *s == '-';
        s++;
    }
    const char *digits = s;
    while (s < limit && *s == '0')
        s++;
    uint64_t m = 0;
    int significant = 0, scale = 0;
    for (; s < limit && is_digit(*s); s++, significant++)
        m = m * 10 + static_cast<unsigned>(*s - '0');
    bool any = s > digits;
    if (s < limit && *s == '.') {
        s++;
        const char *fraction = s;
        if (significant == 0)
            for (; s < limit && *s == '0'; s++)
                scale++;
        for (; s < limit && is_digit(*s); s++, significant++, scale++)
            m = m * 10 + static_cast<unsigned>(*s - '0');
        any = any || s > fraction;
    }
    if (!any || significant > kMaxDigits || m > kMaxExact || scale > kMaxPow10)
        return take_gain_slowly(p, limit, gain, ok);
    // After the number the next piece begins at once, or past its line's
    // LF; a "0x", an exponent or any other byte is for the reference.
    const char *end;
    if (s == limit)
        end = limit;
    else if (*s == '\n')
        end = s + 1;
    else if (is_blank(*s))
        end = piece_end(s, limit);
    else
        return take_gain_slowly(p, limit, gain, ok);
    double v = static_cast<double>(m) / kPow10[scale];
    *gain = negative ? -v : v;
    *ok = true;
    return end;
}

// Out of memory ends the program as Malloc does.
void reserve_gains(GainArray *gains, size_t cap)
{
    if (cap <= gains->cap)
        return;
    void *more = realloc(gains->values, cap * sizeof(double));
    if (!more) {
        Print("Malloc: Out of Memory\n");
        exit(1);
    }
    gains->values = static_cast<double *>(more);
    gains->cap = cap;
}

namespace {

// Counting pieces: a line of L bytes with its LF makes (L + 78) / 79 of
// them, so without lines longer than 79 bytes the pieces are the LFs and
// the bytes after the last LF. Such a line holds 79 bytes without an LF and
// so a whole 32-byte chunk without one; the LFs are counted a chunk at a
// time (the compiler turns the chunk into vector compares), and only a map
// with a chunk without LF is walked line by line.
size_t count_pieces(const char *begin, const char *end)
{
    const size_t size = static_cast<size_t>(end - begin);
    size_t lfs = 0;
    bool bare_chunk = false;
    size_t i = 0;
    for (; i + 32 <= size; i += 32) {
        unsigned in_chunk = 0;
        for (int k = 0; k < 32; k++)
            in_chunk += begin[i + k] == '\n';
        lfs += in_chunk;
        bare_chunk |= in_chunk == 0;
    }
    for (; i < size; i++)
        lfs += begin[i] == '\n';
    if (!bare_chunk) {
        size_t tail = 0;  // bytes after the last LF
        while (tail < size && begin[size - 1 - tail] != '\n')
            tail++;
        return lfs + (tail + kGainPiece - 1) / kGainPiece;
    }

    size_t pieces = 0;
    for (const char *p = begin; p < end;) {
        const char *q = piece_end(p, end);  // past the line's LF
        pieces += static_cast<size_t>((q - p + kGainPiece - 1) / kGainPiece);
        p = q;
    }
    return pieces;
}

// Parses up to `want` pieces of [begin, end), which starts and ends on
// piece boundaries, into out. Returns the number parsed; *bad when the
// next piece holds no number. Plain lines go in batches whose divisions
// the compiler pairs into vector divisions, the largest cost of a line
// after the reading itself.
size_t parse_pieces(const char *begin, const char *end, double *out, size_t want, bool *bad)
{
    constexpr size_t kBatch = 64;
    const char *p = begin;
    size_t done = 0;
    *bad = false;
    while (done < want && p < end) {
        double micros[kBatch];
        size_t stop = std::min(kBatch, want - done);
        size_t k = 0;
        for (; k < stop && end - p >= 16; k++) {
            size_t len = take_plain_micros(p, &micros[k]);
            if (!len)
                break;
            p += len;
        }
        for (size_t j = 0; j < k; j++)
            out[done + j] = from_micros(micros[j]);
        done += k;
        if (k == stop || p == end)
            continue;

        // One piece of another form, or one of the last few bytes.
        const char *limit = end - p < kGainPiece ? end : p + kGainPiece;
        bool ok;
        p = take_gain(p, limit, &out[done], &ok);
        if (!ok) {
            *bad = true;
            return done;
        }
        done++;
    }
    return done;
}

constexpr size_t kBlock = size_t{2} << 20;

// One block of the file's bytes cut on piece boundaries: after an LF, or
// every 79 bytes of a line without one.
struct Block {
    std::vector<char> bytes;  // the carry, the block and slack
    size_t size = 0;          // bytes of whole pieces
};

// Cuts the file into blocks; the bytes after a block's last cut are carried
// to the start of the next. Reads no more than `left` bytes, so that no
// more gains arrive than the array has room for.
struct Reader {
    FILE *f;
    unsigned long long left;
    char carry[kGainPiece];
    size_t carried;
    bool at_end;

    // False when the file has no more bytes.
    bool fill(Block *b)
    {
        if (at_end)
            return false;
        // A small map needs no 2 MiB block.
        size_t want = left < kBlock ? static_cast<size_t>(left) : kBlock;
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

// What the parse of one block gave.
struct Outcome {
    size_t first = 0;   // index of its first gain
    size_t pieces = 0;  // pieces in the block
    size_t parsed = 0;
    bool bad = false;   // the piece after the parsed ones holds no number
};

// Parses the gains of the block that are still wanted into their place.
void parse_block(const Block &b, size_t total, double *values, Outcome *o)
{
    size_t want = o->first < total ? std::min(o->pieces, total - o->first) : 0;
    o->parsed = parse_pieces(b.bytes.data(), b.bytes.data() + b.size, values + o->first, want, &o->bad);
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

// One block after the other on the caller's thread; the gains' room grows
// as they arrive, for a stream of unknown size.
GainRead read_alone(Reader *reader, size_t total, GainArray *gains, int *index)
{
    Block b;
    std::vector<Outcome> outcomes;
    size_t next = 0;
    while (next < total && reader->fill(&b)) {
        Outcome o;
        o.first = next;
        o.pieces = count_pieces(b.bytes.data(), b.bytes.data() + b.size);
        size_t need = o.first + std::min(o.pieces, total - o.first);
        if (need > gains->cap)
            reserve_gains(gains, std::max(need, std::min(total, 2 * gains->cap)));
        parse_block(b, total, gains->values, &o);
        outcomes.push_back(o);
        next += o.pieces;
        if (o.bad)
            break;
    }
    return conclude(outcomes, total, gains, index);
}

// Blocks read side by side, each at its own offset: block k holds the
// pieces from the first LF at or after its nominal start (base + k blocks,
// less one byte) to the same point of block k + 1, which it finds in a
// lookahead past its end. Each thread counts the pieces of the block it
// took, takes the index of its first gain from the block before, hands on
// the index after its own, and parses into place.
constexpr size_t kLookahead = size_t{64} << 10;

struct Spread {
    FILE *f;
    long long base, end;  // the bytes of the gain lines
    size_t total;         // gains wanted
    double *values;
    size_t cap;           // room for gains in values
    size_t blocks;
    std::vector<Outcome> outcomes;  // by block, each written by its thread

    std::mutex lock;  // guards the three below
    size_t claimed = 0;
    bool enough = false;  // every gain wanted is under way, or one is bad
    bool failed = false;  // a line longer than the lookahead, or a short read

    std::mutex linking;
    std::condition_variable linked;
    size_t links = 0;  // blocks whose first index is known
    size_t next_first = 0;
};

// Past the first LF of [at, at + kLookahead), as an index of buf (which
// holds the file from byte `from`); the end of the bytes when they end
// first; -1 when the lookahead has no LF.
long long past_lf(const Spread &sp, const char *buf, long long from, long long at)
{
    long long stop = std::min(sp.end, at + static_cast<long long>(kLookahead));
    const void *lf = memchr(buf + (at - from), '\n', static_cast<size_t>(stop - at));
    if (lf)
        return static_cast<const char *>(lf) - buf + 1;
    return stop == sp.end ? sp.end - from : -1;
}

void spread_work(Spread *sp)
{
    std::vector<char> buf(1 + kBlock + kLookahead + 16);
    for (;;) {
        size_t k;
        {
            std::lock_guard<std::mutex> hold(sp->lock);
            if (sp->enough || sp->failed || sp->claimed == sp->blocks)
                return;
            k = sp->claimed++;
        }
        const long long start = sp->base + static_cast<long long>(k * kBlock);
        const long long from = k == 0 ? start : start - 1;
        const long long next = start + static_cast<long long>(kBlock);
        const long long stop = std::min(sp->end, next - 1 + static_cast<long long>(kLookahead));
        long long got = platform::read_at(sp->f, from, buf.data(), static_cast<size_t>(stop - from));
        long long first = -1, last = -1;
        if (got == stop - from) {
            first = k == 0 ? 0 : past_lf(*sp, buf.data(), from, from);
            last = next >= sp->end ? sp->end - from : past_lf(*sp, buf.data(), from, next - 1);
        }
        Outcome o;
        bool ok = first >= 0 && last >= 0;
        if (ok && last > first)
            o.pieces = count_pieces(buf.data() + first, buf.data() + last);
        {
            std::unique_lock<std::mutex> hold(sp->linking);
            sp->linked.wait(hold, [&] { return sp->links == k; });
            o.first = sp->next_first;
            sp->next_first += o.pieces;
            sp->links++;
            if (!ok || sp->next_first >= sp->total) {
                std::lock_guard<std::mutex> claims(sp->lock);
                sp->failed = sp->failed || !ok;
                sp->enough = true;
            }
        }
        sp->linked.notify_all();
        size_t want = o.first < sp->total ? std::min(o.pieces, sp->total - o.first) : 0;
        if (ok && want > sp->cap - std::min(sp->cap, o.first)) {
            // More pieces than bytes: the file changed while it was read.
            std::lock_guard<std::mutex> claims(sp->lock);
            sp->failed = true;
            sp->enough = true;
            ok = false;
        }
        if (ok && want > 0)
            o.parsed = parse_pieces(buf.data() + first, buf.data() + last, sp->values + o.first, want,
                                    &o.bad);
        sp->outcomes[k] = o;
        if (o.bad) {
            std::lock_guard<std::mutex> claims(sp->lock);
            sp->enough = true;
        }
    }
}

// Returns false when the blocks cannot be cut this way (a line longer than
// the lookahead, or a file that changes while it is read): the caller then
// reads the file in order.
bool read_side_by_side(FILE *f, long long left, size_t total, GainArray *gains, unsigned threads,
                       GainRead *result, int *index)
{
    long long base = ftell(f);
    if (base < 0)
        return false;
    Spread sp;
    sp.f = f;
    sp.base = base;
    sp.end = base + left;
    sp.total = total;
    sp.values = gains->values;
    sp.cap = gains->cap;
    sp.blocks = static_cast<size_t>((left + static_cast<long long>(kBlock) - 1) / static_cast<long long>(kBlock));
    sp.outcomes.resize(sp.blocks);
    std::vector<std::thread> helpers;
    for (unsigned i = 1; i < threads; i++) {
        try {
            helpers.emplace_back(spread_work, &sp);
        } catch (const std::system_error &) {
            break;
        }
    }
    spread_work(&sp);
    for (auto &t : helpers)
        t.join();
    if (sp.failed)
        return false;
    sp.outcomes.resize(sp.claimed);
    *result = conclude(sp.outcomes, total, gains, index);
    return true;
}

}  // namespace

// The file is read in blocks of 2 MiB. A regular file of more than a few
// blocks is read and parsed by up to eight threads, each block at its own
// offset: one thread reads and parses about 100 MB of "%f" lines a second
// and touches the gains' fresh pages, and all three costs are shared out.
// Every gain takes at least one byte, so room for the file's bytes or n
// gains, the fewer, holds them all. Memory: the gains and a block a thread.
GainRead read_gain_lines(FILE *f, int n, GainArray *gains, int *index)
{
    const size_t total = n > 0 ? static_cast<size_t>(n) : 0;
    long long left = platform::bytes_left(f);
    Reader reader{f, left >= 0 ? static_cast<unsigned long long>(left) : ULLONG_MAX, {}, 0, false};
    if (left < 0)
        return read_alone(&reader, total, gains, index);

    reserve_gains(gains, std::min(static_cast<size_t>(left), total));
    unsigned threads = std::min(std::thread::hardware_concurrency(), 8u);
    GainRead result;
    if (threads >= 2 && static_cast<unsigned long long>(left) >= 4 * kBlock &&
        read_side_by_side(f, left, total, gains, threads, &result, index))
        return result;
    // The stream has not moved: it is read from the first gain on.
    return read_alone(&reader, total, gains, index);
}
