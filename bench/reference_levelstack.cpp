// The master flat by its definition, in plain loops over whole frames held
// in memory: what levelstack's output is checked against, byte for byte.
//   reference_levelstack median|mean|sigma KAPPA scale|noscale BIAS|- OUT FLAT...
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fileio/fileio.h"
#include "fileio/frame.h"

namespace {

// The frame's values as stored, top row first, and its cards.
std::vector<uint16_t> load(const char *name, int *w, int *h, std::string *cards = nullptr)
{
    // Receives the reason when opening or reading fails. Either failure ends the program, so
    // callers get a complete frame and check nothing.
    char why[256];
    FrameInfo *f = frame_open(name, nullptr, why, sizeof why);
    if (!f) {
        fprintf(stderr, "reference_levelstack: %s cannot be read: %s\n", name, why);
        exit(1);
    }
    std::vector<uint16_t> px(f->width * f->height);
    if (!frame_read(f, FRAME_U16, px.data(), why, sizeof why)) {
        fprintf(stderr, "reference_levelstack: %s cannot be read: %s\n", name, why);
        exit(1);
    }
    *w = static_cast<int>(f->width);
    *h = static_cast<int>(f->height);
    // Copied out before frame_close, by length: each card is 80 bytes, so ncards of them take
    // ncards * 80.
    if (cards)
        cards->assign(f->cards, static_cast<size_t>(f->ncards) * 80);
    frame_close(f);
    return px;
}

// Takes its own copy, so sorting leaves the caller's order alone. An even count gives the mean of
// the middle two: 1, 2, 4, 9 gives 3. The list must not be empty.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double mean(const std::vector<double> &v)
{
    double s = 0;
    for (double x : v)
        s += x;
    return s / v.size();
}

// Each round drops values further than kappa * s from the median, where s is the spread about the
// mean, divided by the full count. With kappa 2, the values 10, 10, 10, 10, 60 have median 10,
// mean 20 and s 20; 60 is 50 away, over 40, and goes. The next round has s 0, drops nothing and
// ends, giving 10. Dropped values are added to *dropped, which runs on across calls.
double sigma_clipped(std::vector<double> v, double kappa, long long *dropped)
{
    for (int round = 0; round < 10; round++) {
        double m = median(v), mu = mean(v), ss = 0;
        for (double x : v)
            ss += (x - mu) * (x - mu);
        double s = std::sqrt(ss / v.size());
        std::vector<double> kept;
        for (double x : v)
            if (!(std::fabs(x - m) > kappa * s))
                kept.push_back(x);
        // Tested before v is replaced: a round that would drop everything leaves v as it was, so
        // the final mean has values to work on.
        if (kept.empty() || kept.size() == v.size())
            break;
        *dropped += static_cast<long long>(v.size() - kept.size());
        v = kept;
        if (v.size() < 3)
            break;
    }
    return mean(v);
}

}  // namespace

int main(int argc, char **argv)
{
    // Eight arguments, program name included, mean at least two flats.
    if (argc < 8) {
        fprintf(stderr, "Usage: reference_levelstack median|mean|sigma KAPPA scale|noscale BIAS|- OUT FLAT...\n");
        return 1;
    }
    std::string method = argv[1];
    double kappa = atof(argv[2]);
    bool scale = strcmp(argv[3], "scale") == 0;
    const char *bias_name = strcmp(argv[4], "-") == 0 ? nullptr : argv[4];
    const char *out_name = argv[5];
    int nf = argc - 6;

    int w = 0, h = 0;
    std::vector<std::vector<uint16_t>> flats;
    std::string cards;  // the first flat's
    for (int j = 0; j < nf; j++)
        flats.push_back(load(argv[6 + j], &w, &h, j == 0 ? &cards : nullptr));
    size_t n = static_cast<size_t>(w) * h;
    // Zeros stand in for a missing bias, so the subtraction below needs no second form.
    std::vector<uint16_t> bias(n, 0);
    if (bias_name) {
        int bw, bh;
        bias = load(bias_name, &bw, &bh);
    }

    // v = flat - bias, negative values 0.
    std::vector<std::vector<double>> v(nf, std::vector<double>(n));
    for (int j = 0; j < nf; j++)
        for (size_t i = 0; i < n; i++)
            v[j][i] = std::max(0.0, static_cast<double>(flats[j][i]) - static_cast<double>(bias[i]));

    // Brings each flat to the mean of the levels: levels 100 and 300 have mean 200, so the factors
    // are 2 and 2/3.
    if (scale) {
        std::vector<double> level(nf);
        double total = 0;
        for (int j = 0; j < nf; j++) {
            // The values are still whole numbers here, so the integer sum is exact and doesn't
            // depend on the order of adding.
            uint64_t s = 0;
            for (size_t i = 0; i < n; i++)
                s += static_cast<uint64_t>(v[j][i]);
            level[j] = static_cast<double>(s) / static_cast<double>(n);
            total += level[j];
        }
        double m = total / nf;
        // The factor is formed first, then multiplied in; v * m / level could round differently in
        // the last bit, and the output is compared byte for byte.
        for (int j = 0; j < nf; j++)
            for (size_t i = 0; i < n; i++)
                v[j][i] = v[j][i] * (m / level[j]);
    }

    uint16_t *master = static_cast<uint16_t *>(malloc(n * 2));
    long long dropped = 0;
    for (size_t i = 0; i < n; i++) {
        std::vector<double> px(nf);
        for (int j = 0; j < nf; j++)
            px[j] = v[j][i];
        double r = method == "median" ? median(px)
                   : method == "mean" ? mean(px)
                                      : sigma_clipped(px, kappa, &dropped);
        // Halves round away from zero, 2.5 to 3. The clamp follows because scaling can lift a
        // value above 65535.
        r = std::round(r);
        master[i] = static_cast<uint16_t>(r < 0 ? 0 : r > 65535 ? 65535 : r);
    }
    // Counts values over all pixels and rounds; median and mean leave it at 0.
    printf("dropped %lld\n", dropped);

    // The header: the first flat's capture cards (the writer leaves out the
    // structural ones) and the HISTORY lines.
    {
        char line[200];
        std::vector<std::string> history;
        if (method == "sigma")
            snprintf(line, sizeof line, "levelstack: sigma clipping, kappa %g, of %d flats", kappa, nf);
        else
            snprintf(line, sizeof line, "levelstack: %s of %d flats", method.c_str(), nf);
        history.push_back(line);
        history.push_back(scale ? "levelstack: flats scaled to their mean level" : "levelstack: flats not scaled");
        history.push_back(std::string("levelstack: bias ") + (bias_name ? bias_name : "none"));
        for (const std::string &text : history) {
            // This h is the card text and hides the frame height within the loop.
            // make_history_cards sets it, and it is freed once its nh cards are appended.
            char *h = nullptr;
            int nh = 0;
            make_history_cards(text.c_str(), &h, &nh);
            cards.append(h, static_cast<size_t>(nh) * 80);
            free(h);
        }
    }

    // Every pixel as combined: no markers.
    char why[256];
    // The division by 80 is exact, since only whole cards were put into the string.
    if (!frame_write(out_name, static_cast<size_t>(w), static_cast<size_t>(h), FRAME_U16, master, cards.data(),
                     static_cast<int>(cards.size() / 80), nullptr, why, sizeof why)) {
        fprintf(stderr, "reference_levelstack: %s cannot be written: %s\n", out_name, why);
        return 1;
    }
    free(master);
    return 0;
}
