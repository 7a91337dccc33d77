// levelfix's gain map reader against the plain way it must match: fgets
// into an 80-byte buffer and sscanf "%lf" on each piece (scan_double: that
// sscanf, correctly rounded on Windows too).
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "gainmap/gain_parse.h"
#include "gainmap/gainmap.h"
#include "util/platform.h"
#include "test_support.h"

namespace {

struct Result {
    GainRead status = GAINS_READ;
    int index = -1;              // the failing gain, for GAINS_EOF and GAINS_BAD
    std::vector<uint64_t> bits;  // the gains read, bit for bit
};

uint64_t bits_of(double g)
{
    uint64_t b;
    memcpy(&b, &g, sizeof b);
    return b;
}

// The gains' reader as it was: one fgets and one sscanf a gain.
Result reference_read(FILE *f, int n)
{
    Result r;
    char line[80];
    for (int i = 0; i < n; i++) {
        double g;
        if (!fgets(line, sizeof line, f)) {
            r.status = GAINS_EOF;
            r.index = i;
            return r;
        }
        if (!platform::scan_double(line, &g)) {
            r.status = GAINS_BAD;
            r.index = i;
            return r;
        }
        r.bits.push_back(bits_of(g));
    }
    return r;
}

Result fast_read(FILE *f, int n, const GainBlocks *plan)
{
    Result r;
    GainArray gains = {nullptr, 0, 0};
    r.status = plan ? read_gain_lines_in_blocks(f, n, &gains, &r.index, *plan)
                    : read_gain_lines(f, n, &gains, &r.index);
    if (r.status == GAINS_READ)
        r.index = -1;
    for (size_t i = 0; i < gains.count; i++)
        r.bits.push_back(bits_of(gains.values[i]));
    free(gains.values);
    return r;
}

// The blocks' gains handed on as they are parsed instead of kept: put in
// place here, each index counted as it is taken. GAINS_REFUSED when the
// map could not be streamed.
Result streamed_read(FILE *f, int n, const GainBlocks &plan, bool *each_once)
{
    Result r;
    std::vector<double> values(static_cast<size_t>(n));
    std::vector<std::atomic<int>> times(static_cast<size_t>(n));
    r.status = stream_gain_lines(f, n, &r.index, plan, [&](size_t first, const double *gains, size_t count) {
        if (first + count > values.size())
            return false;
        for (size_t i = 0; i < count; i++) {
            values[first + i] = gains[i];
            times[first + i]++;
        }
        return true;
    });
    if (r.status == GAINS_REFUSED)
        return r;
    const size_t read = r.status == GAINS_READ ? static_cast<size_t>(n) : static_cast<size_t>(r.index);
    if (r.status == GAINS_READ)
        r.index = -1;
    *each_once = true;
    for (size_t i = 0; i < read; i++) {
        *each_once = *each_once && times[i] == 1;
        r.bits.push_back(bits_of(values[i]));
    }
    return r;
}

void expect_same_bits(const Result &got, const Result &want)
{
    EXPECT_EQ(got.status, want.status);
    EXPECT_EQ(got.index, want.index);
    ASSERT_EQ(got.bits.size(), want.bits.size());
    for (size_t i = 0; i < want.bits.size(); i++)
        if (got.bits[i] != want.bits[i]) {
            double a, b;
            memcpy(&a, &got.bits[i], sizeof a);
            memcpy(&b, &want.bits[i], sizeof b);
            ADD_FAILURE() << "gain " << i << ": " << a << " (0x" << std::hex << got.bits[i]
                          << ") instead of " << b << " (0x" << want.bits[i] << ")";
            return;
        }
}

// Both readers on the same bytes, each from the position after `skip`
// fgets pieces (levelfix's header line is one); the fast one with its
// blocks cut as `plan` says, or as levelfix cuts them.
// The streamed read too, with the same plan, unless it refuses the map;
// *streamed says whether it did not.
void expect_same(const std::string &bytes, int n, int skip = 0, const std::string &what = "",
                 const GainBlocks *plan = nullptr, bool *streamed = nullptr)
{
    lk::TempDir dir;
    std::string path = dir / "map.txt";
    lk::WriteFile(path, bytes);
    Result want, got, as_streamed;
    bool each_once = false;
    for (int pass = 0; pass < 3; pass++) {
        FILE *f = fopen(path.c_str(), "rb");
        ASSERT_NE(f, nullptr);
        char line[80];
        for (int k = 0; k < skip; k++)
            ASSERT_NE(fgets(line, sizeof line, f), nullptr);
        if (pass == 0)
            want = reference_read(f, n);
        else if (pass == 1)
            got = fast_read(f, n, plan);
        else
            as_streamed = streamed_read(f, n, plan ? *plan : default_gain_blocks(), &each_once);
        fclose(f);
    }
    SCOPED_TRACE(what);
    expect_same_bits(got, want);
    if (streamed)
        *streamed = as_streamed.status != GAINS_REFUSED;
    if (as_streamed.status == GAINS_REFUSED)
        return;
    SCOPED_TRACE("streamed");
    EXPECT_TRUE(each_once) << "a gain was taken twice or not at all";
    expect_same_bits(as_streamed, want);
}

// One piece as fgets would deliver it, scanned as sscanf would.
struct PieceCase {
    std::string text;  // the piece, NUL bytes allowed
    bool ok;
    double value;      // when ok; NaN: any NaN
};

TEST(TakeGain, PiecesReadAsSscanfReadsThem)
{
    const double nan = std::nan("");
    const double inf = HUGE_VAL;
    const PieceCase cases[] = {
        {"1.000000\n", true, 1.0},
        {"0.987654\n", true, 0.987654},
        {"65535.000000\n", true, 65535.0},
        {"0.1\n", true, 0.1},
        {"0.3", true, 0.3},
        {"-0.000000\n", true, -0.0},
        {"+2.5\n", true, 2.5},
        {"  \t 1.5\n", true, 1.5},
        {"\r\v\f1.5\n", true, 1.5},
        {"1.5\r\n", true, 1.5},
        {"1.5 junk\n", true, 1.5},
        {"1.5junk\n", true, 1.5},
        {"1.5.3\n", true, 1.5},
        {"1,5\n", true, 1.0},
        {".5\n", true, 0.5},
        {"5.\n", true, 5.0},
        {"007.25\n", true, 7.25},
        {"0.1234567890123456\n", true, 0.1234567890123456},
        {"9007199254740992\n", true, 9007199254740992.0},
        {"9007199254740993\n", true, 9007199254740992.0},  // halfway: to even
        {"9007199254740995\n", true, 9007199254740996.0},  // halfway: to even
        {"0.30000000000000004\n", true, 0.30000000000000004},
        {"1.2345678901234567\n", true, 1.2345678901234567},
        {"123456789012345678901234567890\n", true, 123456789012345678901234567890.0},
        {"0.000000000000000000000001\n", true, 1e-24},
        {"1e5\n", true, 1e5},
        {"1E-3\n", true, 1e-3},
        {"2.5e+2x\n", true, 250.0},
        {"1e\n", true, 1.0},
        {"1e+\n", true, 1.0},
        {"2.2250738585072011e-308\n", true, 2.2250738585072011e-308},
        {"4.9e-324\n", true, 4.9e-324},
        {"1.7976931348623157e308\n", true, 1.7976931348623157e308},
        {"1e400\n", true, inf},
        {"0x1p3\n", true, 8.0},
        {"0X1.8P1\n", true, 3.0},
        {"0x.8\n", true, 0.5},
        {"0x.\n", true, 0.0},
        {"-0x10\n", true, -16.0},
        {"inf\n", true, inf},
        {"-INF\n", true, -inf},
        {"Infinity\n", true, inf},
        {"nan\n", true, nan},
        {"-NaN\n", true, nan},
        {"nan(123)\n", true, nan},
        {std::string("1.5\0junk\n", 9), true, 1.5},
        {"", false, 0},
        {"\n", false, 0},
        {"   \n", false, 0},
        {"\r\n", false, 0},
        {"junk\n", false, 0},
        {".\n", false, 0},
        {"-\n", false, 0},
        {"+-1\n", false, 0},
        {"- 1\n", false, 0},
        {"0x\n", false, 0},
        {"0xg\n", false, 0},
        {"e5\n", false, 0},
        {"infinit\n", false, 0},
        {"na\n", false, 0},
        {std::string("\0" "1.5\n", 5), false, 0},
        {std::string(" \0 1.5\n", 7), false, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("piece \"" + c.text + "\"");
        // The piece sits in a longer buffer, as in a block of the file.
        std::string buffer = c.text + "7.5\n";
        double g = -42;
        bool ok = !c.ok;
        const char *end = take_gain(buffer.data(), buffer.data() + c.text.size(), &g, &ok);
        EXPECT_EQ(end, buffer.data() + c.text.size());
        ASSERT_EQ(ok, c.ok);
        if (!c.ok)
            continue;
        if (std::isnan(c.value)) {
            EXPECT_TRUE(std::isnan(g)) << g;
        } else {
            EXPECT_EQ(bits_of(g), bits_of(c.value)) << g;
        }
        // And the same as the reference on the piece as a C string.
        std::string piece = c.text;
        double want;
        ASSERT_TRUE(platform::scan_double(piece.c_str(), &want));
        if (!std::isnan(want)) {
            EXPECT_EQ(bits_of(g), bits_of(want));
        }
    }
}

TEST(TakeGain, PieceEndsAfterItsLineFeedOrAtTheLimit)
{
    struct Case {
        std::string text;
        size_t limit;  // bytes the piece may take
        size_t end;    // where fgets would stop
    } const cases[] = {
        {"1.5\n2\n", 79, 4},
        {"1.5 junk\n2\n", 79, 9},
        {"1.5\r\n2\n", 79, 5},
        {"1.5", 3, 3},                     // last piece of a file without LF
        {"1.5 and more text", 10, 10},     // cut at the limit
        {"0x1p3 junk\nx", 79, 11},         // another form, still cut at its LF
        {"junk\nmore", 79, 5},
    };
    for (const auto &c : cases) {
        double g;
        bool ok;
        const char *end = take_gain(c.text.data(), c.text.data() + c.limit, &g, &ok);
        EXPECT_EQ(static_cast<size_t>(end - c.text.data()), c.end) << c.text;
    }
}

TEST(ReadGainLines, TableOfMapsMatchesTheReference)
{
    const std::string digits79(79, '7');
    struct Case {
        std::string what, bytes;
        int n;
    } const cases[] = {
        {"plain lines", "1.000000\n1.000000\n0.987654\n1.234567\n12.500000\n", 5},
        {"fewer lines than gains", "1.000000\n0.5\n", 3},
        {"more lines than gains", "1.0\n2.0\n3.0\njunk\n", 3},
        {"empty file", "", 1},
        {"last line without LF", "1.0\n2.5", 2},
        {"blank line", "1.0\n\n2.0\n", 3},
        {"line of blanks", "1.0\n   \n2.0\n", 3},
        {"junk after the number", "1.5 junk\n2.5junk\n", 2},
        {"CR LF", "1.5\r\n2.5\r\n", 2},
        {"line of 78 characters", std::string(77, ' ') + "1\n2\n", 2},
        {"line of 79 characters and its LF", std::string(78, ' ') + "1\n2\n", 3},
        {"79 digits, then the LF alone", digits79 + "\n", 2},
        {"79 digits, rest of the line next", digits79 + "12\n3\n", 3},
        {"80 blanks then a number", std::string(80, ' ') + "5\n", 1},
        {"number cut at 79", std::string(75, ' ') + "1.2345678\n", 2},
        {"158 characters in two pieces", std::string(79, '1') + std::string(79, '2') + "\n", 3},
        {"NUL in a line", std::string("1.5\0junk\n2\n", 11), 2},
        {"NUL before the number", std::string("\0" "1.5\n", 5), 1},
        {"signs", "-1.5\n+2.5\n-0.000000\n", 3},
        {"hexadecimal and exponents", "0x1p-2\n1e3\n2.5E-1\n0x\n", 4},
        {"inf and nan", "inf\n-Infinity\nnan\nnan(7)\n", 4},
        {"long mantissas", "0.30000000000000004\n123456789012345678901\n9007199254740993\n", 3},
    };
    for (const auto &c : cases)
        expect_same(c.bytes, c.n, 0, c.what);
}

TEST(ReadGainLines, StartsWhereTheHeaderPieceEnded)
{
    // A header line longer than a piece leaves its rest as the first gain.
    expect_same("4 1" + std::string(76, ' ') + "2.5\n1\n2\n3\n", 4, 1, "long header");
    expect_same("2 2\n1.000000\n1.000000\n0.5\n0.25\n", 4, 1, "short header");
}

// Random maps of the kinds of lines a gain map may hold: mostly what
// levelmap writes, with every other form mixed in.
std::string random_line(std::mt19937_64 &rng)
{
    std::uniform_int_distribution<int> kind(0, 99), small(0, 9);
    char buf[256];
    int k = kind(rng);
    if (k < 60) {
        double mean = std::uniform_real_distribution<double>(1, 65535)(rng);
        int v = std::uniform_int_distribution<int>(1, 65535)(rng);
        snprintf(buf, sizeof buf, "%f\n", mean / v);
        return buf;
    }
    if (k < 70) {
        // Up to 25 digits with the point anywhere, blanks and a sign.
        std::string s(static_cast<size_t>(small(rng) % 3), ' ');
        if (small(rng) < 3)
            s += "-+"[small(rng) % 2];
        int len = std::uniform_int_distribution<int>(1, 25)(rng);
        int point = std::uniform_int_distribution<int>(-1, len)(rng);
        for (int i = 0; i < len; i++) {
            if (i == point)
                s += '.';
            s += static_cast<char>('0' + small(rng));
        }
        return s + (small(rng) < 2 ? "\r\n" : "\n");
    }
    if (k < 78) {
        snprintf(buf, sizeof buf, "%.17g\n",
                 std::uniform_real_distribution<double>(-1e6, 1e6)(rng) *
                     std::pow(10.0, std::uniform_int_distribution<int>(-30, 30)(rng)));
        return buf;
    }
    if (k < 82) {
        snprintf(buf, sizeof buf, "%a\n", std::uniform_real_distribution<double>(-10, 10)(rng));
        return buf;
    }
    if (k < 86) {
        static const char *const words[] = {"inf", "-nan", "NaN(1)", "Infinity", "0x", "1e", "1.5 x", "+.5"};
        return std::string(words[small(rng) % 8]) + "\n";
    }
    if (k < 90) {
        // Around the piece length: 70 to 170 characters.
        int len = std::uniform_int_distribution<int>(70, 170)(rng);
        std::string s;
        for (int i = 0; i < len; i++)
            s += small(rng) < 2 ? ' ' : static_cast<char>('0' + small(rng));
        return s + "\n";
    }
    if (k < 92)
        return "\n";
    if (k < 94)
        return "1.5 junk\n";
    snprintf(buf, sizeof buf, "%.6f\n", std::uniform_real_distribution<double>(0, 3)(rng));
    return buf;
}

TEST(ReadGainLines, RandomMapsMatchTheReference)
{
    std::mt19937_64 rng(20240611);
    for (int round = 0; round < 60; round++) {
        int lines = std::uniform_int_distribution<int>(1, 3000)(rng);
        std::string bytes;
        for (int i = 0; i < lines; i++)
            bytes += random_line(rng);
        // Ask for fewer, as many and more gains than there are lines.
        int n = std::uniform_int_distribution<int>(1, lines + 40)(rng);
        expect_same(bytes, n, 0, "round " + std::to_string(round));
    }
}

// Tiny blocks drive the threaded path with small maps: lines that cross
// many blocks, lookaheads too short for a line (read in order instead),
// more threads than blocks; and, with one thread, many blocks read in
// order.
TEST(ReadGainLines, TinyBlocksMatchTheReference)
{
    std::mt19937_64 rng(99);
    struct Plan {
        size_t block, lookahead;
        unsigned threads;
    } const plans[] = {{1, 1, 2},     {1, 200, 3},   {7, 16, 4},   {16, 80, 2}, {64, 64, 8},
                       {200, 300, 3}, {4096, 128, 4}, {100, 100, 1}, {1, 1, 1}};
    for (const Plan &p : plans) {
        GainBlocks plan = {p.block, p.lookahead, p.threads, 1};
        for (int round = 0; round < 12; round++) {
            int lines = std::uniform_int_distribution<int>(1, 400)(rng);
            std::string bytes;
            for (int i = 0; i < lines; i++)
                bytes += random_line(rng);
            int n = std::uniform_int_distribution<int>(1, lines + 10)(rng);
            expect_same(bytes, n, round % 2, "block " + std::to_string(p.block) + ", lookahead " +
                                                 std::to_string(p.lookahead) + ", round " +
                                                 std::to_string(round), &plan);
        }
    }
}

// Maps big enough to be read by several threads.
std::string plain_map(std::mt19937_64 &rng, size_t lines)
{
    std::string bytes;
    bytes.reserve(lines * 9);
    char buf[64];
    double mean = 35999.51;
    std::normal_distribution<double> flat(36000, 3000);
    for (size_t i = 0; i < lines; i++) {
        double v = std::max(1.0, std::min(65535.0, flat(rng)));
        snprintf(buf, sizeof buf, "%f\n", mean / static_cast<int>(v));
        bytes += buf;
    }
    return bytes;
}

TEST(ReadGainLines, LargeMapsMatchTheReference)
{
    std::mt19937_64 rng(7);
    const size_t lines = 1200000;  // about 11 MB, blocks of 2 MiB
    const std::string bytes = plain_map(rng, lines);
    const size_t block = size_t{2} << 20;
    // The line that ends just before byte `at`, padded with leading blanks
    // so that its LF falls on byte at - 1.
    auto lf_before = [&](std::string s, size_t at) {
        size_t lf = s.find('\n', at - 40);
        size_t start = s.rfind('\n', lf - 1) + 1;
        s.insert(start, at - 1 - lf, ' ');
        return s;
    };
    auto with = [&](size_t at, const std::string &text) {
        std::string s = bytes;
        s.insert(s.find('\n', at) + 1, text);
        return s;
    };
    const int all = static_cast<int>(lines);
    struct Case {
        std::string what, bytes;
        int n, skip;
    } const cases[] = {
        {"whole map", bytes, all, 0},
        {"one gain short", bytes, all + 1, 0},
        {"stops in the middle of a block", bytes, 1000003, 0},
        {"after a header line", "9576 6388\n" + bytes, all, 1},
        {"LF on the last byte before a block", lf_before(bytes, 2 * block), all, 0},
        {"LF on the first byte of a block", lf_before(bytes, 2 * block + 1), all, 0},
        {"long line across a block's start", with(3 * block - 500, std::string(1000, '3') + "\n"),
         all + 13, 0},
        {"line longer than the lookahead", with(3 * block - 500, std::string(70000, '4') + "\n"),
         all + 900, 0},
        {"line longer than a block, after a header",
         "2 2\n" + with(6000000, std::string(2500000, '5') + "\n"), all + 40000, 1},
        {"other forms near block ends", with(block - 20, "0x1p-1\n1.5 junk\n\t-2.5e3\r\n"), all + 3, 0},
        {"bad line late in the map", with(9000000, "\n"), all, 0},
        {"bad line after the last gain wanted", with(9000000, "\n"), 999000, 0},
        {"bad lines in two blocks", with(3000000, "x\n").insert(9000000, "\n"), all, 0},
        {"last block of a few bytes", bytes.substr(0, 4 * block + 5), all, 0},
    };
    for (const auto &c : cases) {
        bool streamed = false;
        expect_same(c.bytes, c.n, c.skip, c.what, nullptr, &streamed);
        // With two threads or more, only a line longer than the lookahead
        // keeps the gains from being handed on as they are parsed.
        if (default_gain_blocks().threads >= 2) {
            EXPECT_EQ(streamed, c.what.find("longer than") == std::string::npos) << c.what;
        }
    }
}

// A map read once with its file kept open hands the same gains over again
// from where they begin, and one cut short since gives false, not a
// partial pass.
TEST(StreamGainMap, HandsTheSameGainsOverAgainUntilTheMapChanges)
{
    lk::TempDir dir;
    const std::string path = dir / "map.txt";
    std::mt19937_64 rng(11);
    const size_t w = 1000, h = 1200;  // about 11 MB, read side by side
    const std::string gains = plain_map(rng, w * h);
    lk::WriteFile(path, "1000 1200\n" + gains);
    GainMapFile map;
    std::string why;
    ASSERT_TRUE(open_gain_map_or_reason(path.c_str(), &map, &why)) << why;
    const long long base = ftell(map.f);
    auto collect = [&](std::vector<double> *into) {
        into->assign(w * h, std::numeric_limits<double>::quiet_NaN());
        return [into](size_t first, const double *g, size_t n) {
            memcpy(into->data() + first, g, n * sizeof *g);
            return true;
        };
    };
    std::vector<double> first, again;
    ASSERT_TRUE(stream_gain_map_open(&map, collect(&first)));
    ASSERT_NE(map.f, nullptr);
    FILE *plain = fopen(path.c_str(), "rb");
    ASSERT_NE(plain, nullptr);
    const Result want = reference_read(plain, static_cast<int>(w * h) + 1);  // the header line too
    fclose(plain);
    ASSERT_EQ(want.bits.size(), w * h + 1);
    for (size_t i = 0; i < w * h; i++)
        ASSERT_EQ(bits_of(first[i]), want.bits[i + 1]) << "gain " << i;
    ASSERT_TRUE(stream_gain_map_again(&map, base, collect(&again)));
    EXPECT_EQ(memcmp(first.data(), again.data(), w * h * sizeof(double)), 0);

    lk::WriteFile(path, "1000 1200\n" + gains.substr(0, gains.size() / 2));
    EXPECT_FALSE(stream_gain_map_again(&map, base, collect(&again)));
    fclose(map.f);
}

}  // namespace
