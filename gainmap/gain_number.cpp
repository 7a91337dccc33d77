#include "gainmap/gain_number.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "util/platform.h"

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
    *ok = platform::scan_double(line, gain);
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

// Counting pieces: a line of L bytes with its LF makes (L + 78) / 79 of
// them, so without lines longer than 79 bytes the pieces are the LFs and
// the bytes after the last LF. Such a line holds 79 bytes without an LF and
// so a whole 32-byte chunk without one; the LFs are counted a chunk at a
// time (the compiler turns the chunk into vector compares), and only a map
// with a chunk without LF is walked line by line.
size_t count_gain_pieces(const char *begin, const char *end)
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

// Plain lines go in batches whose divisions the compiler pairs into vector
// divisions, the largest cost of a line after the reading itself.
size_t parse_gain_pieces(const char *begin, const char *end, double *out, size_t want, bool *bad)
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
