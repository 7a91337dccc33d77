#include "gainmap/gainmap.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

GainArray load_gain_map(const char *name, int *width, int *height, const std::function<void()> &meanwhile)
{
    FILE *f = fopen(name, "rb");
    if (!f) {
        printf("Cannot open reference image %s\n", name);
        exit(1);
    }
    char line[80];
    int &w = *width, &h = *height;
    if (!fgets(line, sizeof line, f) || sscanf(line, "%d %d", &w, &h) != 2 || w <= 0 || h <= 0 ||
        static_cast<long long>(w) * h > INT_MAX) {
        printf("cannot parse reference file %s\n", name);
        exit(1);
    }
    printf("Reference: (%d x %d)\n", w, h);
    int n = w * h;

    // A short file never drives an allocation bigger than its own size.
    GainArray gains = {nullptr, 0, 0};
    int i = 0;
    switch (read_gain_lines_in_blocks(f, n, &gains, &i, default_gain_blocks(), meanwhile)) {
    case GAINS_READ:
        break;
    case GAINS_EOF:
        printf("Line %d: Unexpected eof reading gain data from %s\n", i, name);
        exit(1);
    case GAINS_BAD:
        printf("Line %d: Error parsing compensation values from %s\n", i, name);
        exit(1);
    }
    printf("Loaded %d compensation values from %s\n", n, name);
    fclose(f);
    return gains;
}

double flat_mean(const uint16_t *px, size_t n)
{
    // At most 2^31 values below 2^16 add up to less than 2^53, so the sum in
    // integers converts exactly: the same double as adding up in doubles.
    uint64_t sum = 0;
    for (size_t i = 2; i < n; i++)
        sum += px[i];
    return static_cast<double>(sum) / static_cast<double>(n - 2);
}

void flat_gain_table(double mean, double *table)
{
    for (size_t v = 0; v < kFlatGains; v++) {
        char text[400];
        int len = snprintf(text, sizeof text, "%f\n", v == 0 ? 1.0 : mean / static_cast<double>(v));
        bool ok = false;
        // A 16-bit flat's mean is below 65536, so every line is short and
        // holds a number; the reader gives back exactly what levelfix reads.
        take_gain(text, text + len, &table[v], &ok);
        if (!ok)
            table[v] = 0;
    }
}
