// Fuzz harness: a bad-pixel list read as levelbatch --bad-pixels reads it,
// checked against a plain reading of the same grammar (per line: a comment
// from "#", blanks, "x y" in decimal, blanks): the same pixels or the same
// line refused, and a set whose indices are in order, unique and inside
// the frame, counted once each.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "calib/calib.h"
#include "fuzz/in_process.h"

namespace {

constexpr size_t kWidth = 100, kHeight = 80;

bool blank(char c) { return c == ' ' || c == '\t'; }

// The digits at text[*at...], as a number no larger than the frame allows
// (a longer one is outside it); false when there is none.
bool number(const std::string &text, size_t *at, unsigned long long *value, bool *huge)
{
    const size_t from = *at;
    unsigned long long v = 0;
    *huge = false;
    for (; *at < text.size() && text[*at] >= '0' && text[*at] <= '9'; ++*at) {
        v = v * 10 + static_cast<unsigned>(text[*at] - '0');
        if (v > 1000000)
            *huge = true, v = 1000000;
    }
    *value = v;
    return *at > from;
}

// The reference: 0 with the pixels, or the number of the line refused.
size_t reference(const std::string &file, bool top_first, std::set<size_t> *pixels)
{
    size_t line = 0;
    for (size_t start = 0; start < file.size();) {
        size_t end = file.find('\n', start);
        const size_t next = end == std::string::npos ? file.size() : end + 1;
        if (end == std::string::npos)
            end = file.size();
        line++;
        std::string text = file.substr(start, end - start);
        start = next;
        const size_t hash = text.find('#');
        if (hash != std::string::npos)
            text.resize(hash);
        size_t at = 0;
        while (at < text.size() && (blank(text[at]) || text[at] == '\r'))
            at++;
        if (at == text.size())
            continue;
        unsigned long long x = 0, y = 0;
        bool huge_x = false, huge_y = false;
        if (!number(text, &at, &x, &huge_x) || at == text.size() || !blank(text[at]))
            return line;
        while (at < text.size() && blank(text[at]))
            at++;
        if (!number(text, &at, &y, &huge_y))
            return line;
        while (at < text.size() && (blank(text[at]) || text[at] == '\r'))
            at++;
        if (at != text.size() || x < 1 || x > kWidth || y < 1 || y > kHeight)
            return line;
        const size_t row = top_first ? kHeight - y : y - 1;
        pixels->insert(row * kWidth + (x - 1));
    }
    return 0;
}

void compare(const char *path)
{
    FILE *f = fopen(path, "rb");
    if (!f)
        lkfuzz::Broken("cannot open the input");
    std::string file;
    for (int c; (c = fgetc(f)) != EOF;)
        file += static_cast<char>(c);
    fclose(f);
    for (int top_first : {1, 0}) {
        std::set<size_t> want;
        const size_t refused = reference(file, top_first != 0, &want);
        CalibBadPixels bad;
        char why[200];
        if (!calib_bad_pixels_init(&bad, kWidth, kHeight, top_first, why, sizeof why))
            lkfuzz::Broken("a small frame's set cannot be made");
        const int ok = calib_read_bad_pixels(path, &bad, why, sizeof why);
        if (ok != (refused == 0))
            lkfuzz::Broken("the list is taken where the reference refuses it, or refused where it is taken");
        if (!ok) {
            const std::string prefix = "line " + std::to_string(refused) + ":";
            if (strncmp(why, prefix.c_str(), prefix.size()) != 0)
                lkfuzz::Broken("the refusal names another line");
        } else {
            if (bad.count != want.size() || bad.kinds[CALIB_BAD_LISTED] != bad.count)
                lkfuzz::Broken("a count differs from the reference's pixels");
            size_t k = 0;
            for (size_t i : want) {
                if (bad.index[k] != i || !calib_bad_pixel_is(&bad, i % kWidth, i / kWidth))
                    lkfuzz::Broken("the pixels differ from the reference's");
                k++;
            }
        }
        calib_bad_pixels_free(&bad);
    }
}

}  // namespace

// The text, the lines' pixels twice (parsed, then merged) and the
// reference's set: a few words a byte.
LKFUZZ_TARGET("txt", lkfuzz::kBadPixelsPerByte, compare)
