// The checks of a frame's capture cards against a master's: a dark of
// another exposure, temperature, gain, offset or binning calibrates badly.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "calib/calib.h"

namespace {

// Cuts the value text of chosen keywords out of two blocks of 80-byte cards and reports the pairs
// that disagree. The text is turned into a number only where all of it is one; two numbers are
// compared by a rule that depends on the keyword, and anything else as text. The blocks are only
// read, their ends are given by card counts, and nothing is kept between calls.
constexpr size_t kCard = 80;
// How far apart two cards may be before they are a mismatch.
constexpr double kExposureShare = 0.01;  // EXPTIME: of the master's
constexpr double kTemperatureSpan = 2.0;  // CCD-TEMP: degrees

// The value text of `keyword`'s card (a string without its quotes), or
// false when the frame has no such card with a value.
bool card_value(const char *cards, int count, const char *keyword, std::string *value)
{
    const size_t klen = strlen(keyword);
    for (int c = 0; c < count; c++) {
        const char *card = cards + static_cast<size_t>(c) * kCard;
        if (strncmp(card, keyword, klen) != 0)
            continue;
        // The name field is 8 bytes padded with blanks, so a search for GAIN must not stop at a
        // longer name such as GAINX.
        bool blank_rest = true;
        for (size_t i = klen; i < 8; i++)
            blank_rest = blank_rest && card[i] == ' ';
        if (!blank_rest || card[8] != '=' || card[9] != ' ')
            continue;
        size_t i = 10;
        while (i < kCard && card[i] == ' ')
            i++;
        std::string v;
        if (i < kCard && card[i] == '\'') {
            for (i++; i < kCard; i++) {
                if (card[i] == '\'') {
                    // Two quotes in a row stand for one inside a string: 'a''b' gives a'b. A
                    // single quote ends it.
                    if (i + 1 < kCard && card[i + 1] == '\'') {
                        v += '\'';
                        i++;
                        continue;
                    }
                    break;
                }
                v += card[i];
            }
            while (!v.empty() && v.back() == ' ')
                v.pop_back();
        } else {
            for (; i < kCard && card[i] != '/'; i++)
                v += card[i];
            while (!v.empty() && v.back() == ' ')
                v.pop_back();
        }
        // The first matching card decides: when its value is empty, later cards of the same
        // keyword are not tried.
        if (v.empty())
            return false;
        *value = v;
        return true;
    }
    return false;
}

// Takes the text only if nothing but blanks follows the number: "300.0" passes, "300 s" does not.
// Infinities and NaN are refused, so callers compare finite values; on failure *out is left
// untouched.
bool as_number(const std::string &text, double *out)
{
    const char *s = text.c_str();
    char *end = nullptr;
    const double v = strtod(s, &end);
    if (end == s)
        return false;
    while (*end == ' ')
        end++;
    if (*end != '\0' || !std::isfinite(v))
        return false;
    *out = v;
    return true;
}

}  // namespace

int calib_card_number(const char *cards, int count, const char *keyword, double *value)
{
    std::string text;
    return card_value(cards, count, keyword, &text) && as_number(text, value) ? 1 : 0;
}

int calib_compare_cards(const char *frame_cards, int frame_count, const char *master_cards, int master_count,
                        int master, int check_exptime, CalibMismatch *out, int max)
{
    struct Check {
        const char *keyword;
        bool wanted;
    } checks[] = {
        {"EXPTIME", master == CALIB_MASTER_DARK && check_exptime != 0},
        {"CCD-TEMP", true},
        {"GAIN", true},
        {"OFFSET", true},
        {"XBINNING", true},
        {"YBINNING", true},
    };
    int found = 0;
    for (const Check &c : checks) {
        std::string fv, mv;
        if (!c.wanted || !card_value(frame_cards, frame_count, c.keyword, &fv) ||
            !card_value(master_cards, master_count, c.keyword, &mv))
            continue;
        double f = 0, m = 0;
        bool differ;
        if (as_number(fv, &f) && as_number(mv, &m)) {
            if (strcmp(c.keyword, "EXPTIME") == 0)
                differ = std::fabs(f - m) > kExposureShare * std::fabs(m);
            else if (strcmp(c.keyword, "CCD-TEMP") == 0)
                differ = std::fabs(f - m) > kTemperatureSpan;
            else
                differ = f != m;
        } else {
            // At least one side is not a number, so the texts must match exactly, case included.
            differ = fv != mv;
        }
        if (!differ)
            continue;
        if (found < max && out) {
            CalibMismatch &r = out[found];
            snprintf(r.keyword, sizeof r.keyword, "%s", c.keyword);
            snprintf(r.frame_value, sizeof r.frame_value, "%s", fv.c_str());
            snprintf(r.master_value, sizeof r.master_value, "%s", mv.c_str());
        }
        // Counted even when out is null or full, so the result can exceed max.
        found++;
    }
    return found;
}
