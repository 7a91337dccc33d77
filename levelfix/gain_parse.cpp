#include "levelfix/gain_parse.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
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
// rounded double, the value strtod (and so sscanf) gives. A "%f" line costs
// about ten byte tests and one division.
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
// them. Newlines are found eight bytes at a time; only a map with a line
// longer than a piece is walked line by line.
size_t count_pieces(const char *begin, const char *end)
{
    constexpr uint64_t kLF = 0x0A0A0A0A0A0A0A0A;
    constexpr uint64_t k7F = 0x7F7F7F7F7F7F7F7F;
    const ptrdiff_t size = end - begin;
    size_t pieces = 0;
    ptrdiff_t last = -1;  // the LF before the first piece
    ptrdiff_t i = 0;
    bool long_line = false;
    for (; size - i >= 8 && !long_line; i += 8) {
        uint64_t x = load_le64(begin + i) ^ kLF;
        // The top bit of exactly each byte that was an LF.
        uint64_t lf = ~(((x & k7F) + k7F) | x | k7F);
        if (lf == 0) {
            long_line = i + 7 - last > kGainPiece;
            continue;
        }
        long_line = i + __builtin_ctzll(lf) / 8 - last > kGainPiece;
        last = i + (63 - __builtin_clzll(lf)) / 8;
        // One bit a byte moved to the byte's bottom; the product adds them up.
        pieces += static_cast<size_t>(((lf >> 7) * 0x0101010101010101) >> 56);
    }
    for (; i < size && !long_line; i++)
        if (begin[i] == '\n') {
            long_line = i - last > kGainPiece;
            last = i;
            pieces++;
        }
    if (!long_line)
        return pieces + static_cast<size_t>((size - last - 1 + kGainPiece - 1) / kGainPiece);

    pieces = 0;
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
    size_t seq = 0;           // place in the file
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
        b->bytes.resize(kGainPiece + kBlock + 16);
        char *data = b->bytes.data();
        memcpy(data, carry, carried);
        size_t want = left < kBlock ? static_cast<size_t>(left) : kBlock;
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
GainRead conclude(const std::deque<Outcome> &outcomes, size_t total, GainArray *gains, int *index)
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
    std::deque<Outcome> outcomes;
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

// Threads that each read a block, count its pieces, take the index of its
// first gain from the block before, hand on the index after its own, and
// parse into place. Reading stays in file order, one thread at a time; each
// thread reads into a block of its own, so the bytes are copied straight
// into the cache of the core that parses them.
struct Shared {
    Reader *reader;
    size_t total;
    double *values;

    std::mutex reading;          // guards the reader and the outcomes
    std::deque<Outcome> outcomes;  // by block, in file order
    bool enough = false;         // every gain wanted is under way

    std::mutex linking;
    std::condition_variable linked;
    size_t links = 0;  // blocks whose first index is known
    size_t next_first = 0;
};

void work(Shared *sh)
{
    Block b;
    for (;;) {
        size_t seq;
        {
            std::lock_guard<std::mutex> hold(sh->reading);
            if (sh->enough || !sh->reader->fill(&b))
                return;
            seq = sh->outcomes.size();
            sh->outcomes.emplace_back();
        }
        Outcome o;
        o.pieces = count_pieces(b.bytes.data(), b.bytes.data() + b.size);
        {
            std::unique_lock<std::mutex> hold(sh->linking);
            sh->linked.wait(hold, [&] { return sh->links == seq; });
            o.first = sh->next_first;
            sh->next_first += o.pieces;
            sh->links++;
        }
        sh->linked.notify_all();
        parse_block(b, sh->total, sh->values, &o);
        std::lock_guard<std::mutex> hold(sh->reading);
        sh->outcomes[seq] = o;
        sh->enough = sh->enough || o.bad || o.first + o.pieces >= sh->total;
    }
}

// The gains' room must hold every piece the reader can deliver.
GainRead read_side_by_side(Reader *reader, size_t total, GainArray *gains, unsigned threads,
                           int *index)
{
    Shared sh;
    sh.reader = reader;
    sh.total = total;
    sh.values = gains->values;
    std::vector<std::thread> helpers;
    for (unsigned i = 1; i < threads; i++) {
        try {
            helpers.emplace_back(work, &sh);
        } catch (const std::system_error &) {
            break;
        }
    }
    work(&sh);
    for (auto &t : helpers)
        t.join();
    return conclude(sh.outcomes, total, gains, index);
}

}  // namespace

// The file is read in blocks of 2 MiB. A regular file of more than a few
// blocks is parsed by up to eight threads: one thread parses about 100 MB of
// "%f" lines a second and touches the gains' fresh pages, the two costs that
// the threads share. Every gain takes at least one byte, so room for the
// file's bytes or n gains, the fewer, holds them all. Memory: the gains and
// one block a thread.
GainRead read_gain_lines(FILE *f, int n, GainArray *gains, int *index)
{
    const size_t total = n > 0 ? static_cast<size_t>(n) : 0;
    long long left = platform::bytes_left(f);
    Reader reader{f, left >= 0 ? static_cast<unsigned long long>(left) : ULLONG_MAX, {}, 0, false};
    if (left < 0)
        return read_alone(&reader, total, gains, index);

    reserve_gains(gains, std::min(static_cast<size_t>(left), total));
    unsigned cores = std::thread::hardware_concurrency();
    unsigned threads = std::min(cores, 8u);
    if (threads < 2 || static_cast<unsigned long long>(left) < 4 * kBlock)
        return read_alone(&reader, total, gains, index);
    return read_side_by_side(&reader, total, gains, threads, index);
}
