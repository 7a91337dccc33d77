#include "batch/batch.h"

#include "batch/bands.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "calib/calib.h"
#include "fileio/cfa.h"
#include "fileio/cfitsio/frame_cfitsio.h"
#include "fileio/fileio.h"
#include "fileio/frame.h"
#include "fileio/frame_internal.h"
#include "gainmap/gainmap.h"
#include "util/platform.h"
#include "util/printable.h"
#include "util/safe_output.h"

namespace {

// Peak memory stays within this many bytes a pixel of one frame; a frame in
// flight holds its pixels (2 bytes a pixel: it is loaded, corrected and
// encoded for writing in its own buffer), and a little is kept for the rest.
constexpr int kBytesPerPixelBound = 20;
constexpr int kBytesPerPixelSpare = 2;
constexpr int kFrameBytesPerPixel = 2;
// The outputs a signal can clean up at once (the platform layer's slots).
constexpr int kMaxJobs = 64;
// Beyond this many frames in flight memory bandwidth and the disk, not the
// cores, bound the run, and the heap's slack grows with each.
constexpr int kMaxDefaultJobs = 6;
// More than this share of a frame's pixels below zero before the pedestal:
// the bias or the dark was most likely subtracted twice.
constexpr double kBelowZeroShare = 0.20;

void free_image(Image *img) { DestroyImage(img); }
using ImagePtr = std::unique_ptr<Image, decltype(&free_image)>;
ImagePtr no_image() { return ImagePtr(nullptr, free_image); }

struct CardList {
    char *cards = nullptr;
    int count = 0;
    CardList() = default;
    CardList(const CardList &) = delete;
    CardList &operator=(const CardList &) = delete;
    ~CardList() { free(cards); }
};

// A master's capture cards, for the checks of every frame against it.
struct MasterCards {
    const char *role;  // "dark", "bias", "flat"
    int kind;          // CALIB_MASTER_*
    std::string file;
    CardList cards;
};

// A vector whose new elements are left unset, as a buffer that is read
// into next needs them: no pass over a master's memory before its read.
template <typename T>
struct Unset : std::allocator<T> {
    template <typename U>
    struct rebind {
        using other = Unset<U>;
    };
    Unset() = default;
    template <typename U>
    Unset(const Unset<U> &) noexcept
    {
    }
    template <typename U>
    void construct(U *) noexcept
    {
    }
    template <typename U, typename... Args>
    void construct(U *p, Args &&...args)
    {
        ::new (static_cast<void *>(p)) U(std::forward<Args>(args)...);
    }
};
template <typename T>
using Samples = std::vector<T, Unset<T>>;

// What every frame is corrected with: the gains, the bias and the dark,
// once, and the bad pixels.
struct Calibration {
    int width = 0, height = 0;
    GainArray map = {nullptr, 0, 0};  // a gain a pixel, from a map file
    ImagePtr flat = no_image();       // or a flat, whose gains calib makes
    CalibGains gains = {};
    ImagePtr dark = no_image(), bias = no_image();
    double dark_exptime = 0;          // --dark-scale: the dark's EXPTIME
    MasterCards checks[3];
    int nchecks = 0;
    CalibMasters masters = {};
    CalibBadPixels bad = {};
    bool cosmetic = false;            // bad pixels are replaced
    // Whose neighbours replace a bad pixel: those of its own colour on a
    // colour sensor (--cfa's pattern, or the flat's), or with neither, as
    // each frame's own BAYERPAT says.
    CalibPattern bad_pattern = {1, 1, {0}, 1};
    bool bad_pattern_of_frames = false;
    bool as_stored = false;           // frames read as stored
    // All but --bare: frames and masters through the frame reader, as
    // stored; the masters' samples (16-bit or float) the planes point to.
    bool reader = false;
    Samples<uint16_t> flat16, bias16, dark16;
    Samples<float> flatf, biasf, darkf;
    size_t budget = 0;                // bytes of frames in flight
    unsigned threads = 1;             // a frame's threads
    std::string history;              // the HISTORY text every output carries
    Calibration() = default;
    Calibration(const Calibration &) = delete;
    Calibration &operator=(const Calibration &) = delete;
    ~Calibration()
    {
        free(map.values);
        calib_free_gains(&gains);
        calib_bad_pixels_free(&bad);
    }
};

const uint16_t *pixels(const Image *img) { return reinterpret_cast<const uint16_t *>(img->data); }

CalibPlane plane_of(const Image *img)
{
    return {CALIB_UINT16, img->data, static_cast<size_t>(img->width), static_cast<size_t>(img->height)};
}

// The frame corrected in place, a row at a time: 8 bytes a pixel read
// from the map (2 and a table lookup with a flat), 2 from the dark and 2
// from the bias, 2 read and written in the frame. Returns the number of
// pixels below zero before the pedestal.
size_t correct(const Calibration &cal, const CalibParams &params, Image *img)
{
    uint16_t *px = reinterpret_cast<uint16_t *>(img->data);
    const size_t w = static_cast<size_t>(img->width), h = static_cast<size_t>(img->height);
    size_t below = 0;
    for (size_t y = 0; y < h; y++)
        below += calib_row(&cal.masters, &params, y, px + y * w, CALIB_UINT16, px + y * w);
    return below;
}

// A factor or a value in HISTORY and the frame's line: three decimals, or
// as short as it is exactly.
std::string figure(double v)
{
    char text[64];
    snprintf(text, sizeof text, "%.3f", v);
    return text;
}

// The last part of the path: on Windows "lights\M31.fit" and "C:M31.fit"
// give "M31.fit", as the system reads them.
std::string file_name(const std::string &path)
{
    size_t slash = path.find_last_of(platform::kPathSeparators);
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Whether a folder's name ends in a separator of the system's.
bool ends_in_separator(const std::string &dir)
{
    return !dir.empty() && strchr(platform::kPathSeparators, dir.back()) != nullptr;
}

// The name a frame is written under in `outdir`: its file name less a
// ".fz" or ".gz" ending (any case: the output is a plain file), with the
// suffix before the extension (the text from the last "." after the first
// character).
std::string batch_output_name(const std::string &outdir, const std::string &frame,
                              const std::string &suffix)
{
    std::string name = file_name(frame);
    if (name.size() > 3 && name[name.size() - 3] == '.' && tolower(static_cast<unsigned char>(name.back())) == 'z' &&
        (tolower(static_cast<unsigned char>(name[name.size() - 2])) == 'f' ||
         tolower(static_cast<unsigned char>(name[name.size() - 2])) == 'g'))
        name.resize(name.size() - 3);
    size_t dot = name.find_last_of('.');
    if (dot == std::string::npos || dot == 0)
        dot = name.size();
    name.insert(dot, suffix);
    if (outdir.empty() || ends_in_separator(outdir))
        return outdir + name;
    return outdir + "/" + name;
}

// Frames in flight when none are asked for: as many as the cores allow,
// while the gains, the dark and the frames stay within 20 bytes a pixel;
// a bias takes the room of a dark.
int batch_default_jobs(bool flat, bool dark, unsigned cores, bool bias)
{
    int fixed = (flat ? kFrameBytesPerPixel : 8) + (dark ? kFrameBytesPerPixel : 0) + (bias ? kFrameBytesPerPixel : 0);
    int jobs = (kBytesPerPixelBound - kBytesPerPixelSpare - fixed) / kFrameBytesPerPixel;
    jobs = std::min(jobs, kMaxDefaultJobs);
    return std::max(1, std::min(jobs, static_cast<int>(std::max(cores, 1u))));
}

// ASCII letters in lower case: output names compared as a folder that
// takes names without case compares them.
std::string folded(const std::string &name)
{
    std::string f = name;
    for (char &c : f)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return f;
}

// Whether the folder takes names without case (Windows, macOS, FAT and
// exFAT drives): a new file in it found again by its name in the other case.
bool folds_case(const std::string &dir)
{
    SafeOutput probe;
    std::string name = dir.empty() || ends_in_separator(dir) ? dir : dir + "/";
    if (!probe.open((name + "levelbatch-case-probe").c_str(), SafeOutput::kReplaceLink))
        return false;
    std::string other = probe.temp_name();
    bool changed = false;
    for (size_t i = name.size(); i < other.size(); i++)
        if (other[i] >= 'a' && other[i] <= 'z') {
            other[i] = static_cast<char>(other[i] - 'a' + 'A');
            changed = true;
        }
    platform::FileId a, b;
    const bool folds = changed && platform::file_id(probe.temp_name().c_str(), &a) &&
                       platform::file_id(other.c_str(), &b) && a == b;
    probe.discard();
    return folds;
}

struct Plan {
    std::string output;
    std::string refusal;  // empty: go ahead
};

// Which outputs may be written, decided before any is: one that is an input
// of the run (a frame, the map, the dark), or that an earlier frame in input
// order writes, is refused, whatever the number of frames in flight.
std::vector<Plan> plan_outputs(const BatchOptions &o)
{
    const bool fold = folds_case(o.outdir);
    auto same_name = [fold](const std::string &a, const std::string &b) {
        return fold ? folded(a) == folded(b) : a == b;
    };
    std::vector<platform::FileId> inputs;
    auto add_input = [&](const std::string &path) {
        platform::FileId id;
        if (platform::file_id(path.c_str(), &id))
            inputs.push_back(id);
    };
    add_input(o.map);
    for (const std::string *master : {&o.dark, &o.bias, &o.bad_pixels})
        if (!master->empty())
            add_input(*master);
    for (const auto &f : o.frames)
        add_input(f);

    std::vector<Plan> plans(o.frames.size());
    std::vector<std::pair<std::string, size_t>> names;        // output, frame
    std::vector<std::pair<platform::FileId, size_t>> existing;  // output's file, frame
    for (size_t i = 0; i < o.frames.size(); i++) {
        Plan &p = plans[i];
        p.output = batch_output_name(o.outdir, o.frames[i], o.suffix);
        platform::FileId id;
        bool exists = platform::file_id(p.output.c_str(), &id);
        size_t earlier = SIZE_MAX;
        for (const auto &n : names)
            if (same_name(n.first, p.output))
                earlier = std::min(earlier, n.second);
        for (const auto &e : existing)
            if (exists && e.first == id)
                earlier = std::min(earlier, e.second);
        if (exists && std::find(inputs.begin(), inputs.end(), id) != inputs.end())
            p.refusal = p.output + " is one of this run's inputs";
        else if (earlier != SIZE_MAX)
            p.refusal = p.output + " is written in this run for " + o.frames[earlier];
        names.emplace_back(p.output, i);
        if (exists)
            existing.emplace_back(id, i);
    }
    return plans;
}

// levelfix's messages for a frame of another size or depth.
std::string frame_size_fault(int width, int height, int depth, const Calibration &cal)
{
    char text[200];
    if (width != cal.width || height != cal.height) {
        snprintf(text, sizeof text,
                 "image dimensions (%dx%d) do not match reference image dimensions (%dx%d)", width,
                 height, cal.width, cal.height);
        return text;
    }
    if (depth != 16) {
        snprintf(text, sizeof text, "Depth %d unsupported", depth);
        return text;
    }
    return "";
}

// The header cards after the writer's own: the frame's capture cards,
// then the HISTORY lines of this run.
std::string output_cards(const CardList &frame, const std::string &history)
{
    std::string cards;
    CardList carried, lines;
    if (select_carried_cards(frame.cards, frame.count, &carried.cards, &carried.count))
        cards.append(carried.cards, static_cast<size_t>(carried.count) * 80);
    if (make_history_cards(history.c_str(), &lines.cards, &lines.count))
        cards.append(lines.cards, static_cast<size_t>(lines.count) * 80);
    return cards;
}

// What became of one frame: its line and its row of the report.
struct FrameResult {
    enum Status { kOk, kFailed, kSkipped } status = kFailed;
    std::string reason;  // kFailed: why, as the line gives it after "FRAME: "
    double seconds = 0;
    std::string note;  // kOk: after the line's "FRAME -> OUTPUT"
    // Warnings (kind, text): the printer shows each kind once a run, for
    // the first frame in input order that gives it.
    std::vector<std::pair<std::string, std::string>> warnings;
    // Figures of the frame for the report, as JSON members in the order
    // they were added.
    std::vector<std::pair<std::string, std::string>> figures;

    void figure(const char *key, long long value) { figures.emplace_back(key, std::to_string(value)); }
    void figure(const char *key, double value)
    {
        char text[40] = "null";  // JSON has no NaN or infinity
        if (value == value && value - value == 0)
            snprintf(text, sizeof text, "%.17g", value);
        figures.emplace_back(key, text);
    }
};

// The median of a frame's pixels after the two that carry the writer's
// markers: of an even count, the lower of the middle two. Four tables of
// counts, so that runs of one value (a frame's sky) do not wait on one
// counter: a third faster. A frame holds at most INT_MAX pixels: the
// counts fit.
long long median_value(const uint16_t *px, size_t n)
{
    if (n <= FITS_MARKER_PIXELS)
        return n ? px[n - 1] : 0;
    constexpr size_t kValues = 65536;
    std::vector<uint32_t> counts(4 * kValues, 0);
    uint32_t *c0 = counts.data(), *c1 = c0 + kValues, *c2 = c1 + kValues, *c3 = c2 + kValues;
    size_t i = FITS_MARKER_PIXELS;
    for (; i + 4 <= n; i += 4) {
        c0[px[i]]++;
        c1[px[i + 1]]++;
        c2[px[i + 2]]++;
        c3[px[i + 3]]++;
    }
    for (; i < n; i++)
        c0[px[i]]++;
    const size_t rank = (n - FITS_MARKER_PIXELS - 1) / 2;
    size_t seen = 0;
    for (size_t v = 0; v < kValues; v++) {
        seen += static_cast<size_t>(c0[v]) + c1[v] + c2[v] + c3[v];
        if (seen > rank)
            return static_cast<long long>(v);
    }
    return 65535;
}

// median_value, the counts of pieces of the pixels taken on `threads`
// threads and added up.
long long median_value(const uint16_t *px, size_t n, unsigned threads)
{
    constexpr size_t kValues = 65536, kPiece = size_t(1) << 16;
    if (n <= FITS_MARKER_PIXELS || threads <= 1 || n < 2 * kPiece)
        return median_value(px, n);
    std::vector<std::vector<uint32_t>> counts(threads);
    for_each_piece(n - FITS_MARKER_PIXELS, kPiece, threads, [&](size_t first, size_t count, unsigned worker) {
        std::vector<uint32_t> &c = counts[worker];
        c.resize(kValues);
        const uint16_t *p = px + FITS_MARKER_PIXELS + first;
        for (size_t i = 0; i < count; i++)
            c[p[i]]++;
        return true;
    });
    const size_t rank = (n - FITS_MARKER_PIXELS - 1) / 2;
    size_t seen = 0;
    for (size_t v = 0; v < kValues; v++) {
        for (const auto &c : counts)
            seen += c.empty() ? 0 : c[v];
        if (seen > rank)
            return static_cast<long long>(v);
    }
    return 65535;
}

// Whether an earlier run's output can stand: a file (not a link, which a
// run replaces) modified after the frame and after every master.
bool up_to_date(const std::string &output, const std::string &frame, const std::vector<std::string> &masters)
{
    platform::FileStatus st;
    long long written = 0, t = 0;
    if (!platform::link_status(output.c_str(), &st) || !st.is_regular ||
        !platform::modified_time(output.c_str(), &written))
        return false;
    if (!platform::modified_time(frame.c_str(), &t) || t >= written)
        return false;
    for (const auto &m : masters)
        if (!platform::modified_time(m.c_str(), &t) || t >= written)
            return false;
    return true;
}

// The files every output is made from, besides its frame.
std::vector<std::string> masters_of(const BatchOptions &o)
{
    std::vector<std::string> masters = {o.map};
    for (const std::string *master : {&o.bias, &o.dark, &o.bad_pixels})
        if (!master->empty())
            masters.push_back(*master);
    return masters;
}

// The tag in the names of the temporary files levelbatch writes, by which
// a later run knows them.
constexpr const char *kTempTag = "levelbatch";

// The files this run has written, and for which frame. A folder may take
// two names as one in ways no folding here foresees: an output whose name
// now holds a file an earlier output created is refused, not put in its
// place, where the two would otherwise pass as written.
class Written {
public:
    explicit Written(bool sync) : sync_(sync) {}
    // Renames the output into place unless its name holds a file of this
    // run; false with *earlier set for that, or with out.reason() for a
    // failed commit.
    bool commit(SafeOutput &out, const std::string &name, size_t frame, size_t *earlier)
    {
        *earlier = SIZE_MAX;
        // The disk's waits outside the lock: outputs in flight sync at once.
        if (sync_ && !out.sync()) {
            out.discard();
            return false;
        }
        if (!commit_named(out, name, frame, earlier))
            return false;
        return !sync_ || out.sync_folder();
    }

private:
    bool commit_named(SafeOutput &out, const std::string &name, size_t frame, size_t *earlier)
    {
        std::lock_guard<std::mutex> hold(mutex_);
        *earlier = SIZE_MAX;
        platform::FileStatus st;
        platform::FileId id;
        // A link there is replaced, never taken for the file it names.
        if (platform::link_status(name.c_str(), &st) && !st.is_link && platform::file_id(name.c_str(), &id))
            for (const auto &w : files_)
                if (w.first == id) {
                    *earlier = w.second;
                    out.discard();
                    return false;
                }
        if (!out.commit())
            return false;
        if (platform::file_id(name.c_str(), &id))
            files_.emplace_back(id, frame);
        return true;
    }

    const bool sync_;
    std::mutex mutex_;
    std::vector<std::pair<platform::FileId, size_t>> files_;
};

// The frame's capture cards against each master's: the lines that say
// how they differ, one a card, with the card's keyword as the kind.
std::vector<std::pair<std::string, std::string>> card_mismatches(const BatchOptions &o, const Calibration &cal,
                                                                 const std::string &frame, const CardList &cards)
{
    std::vector<std::pair<std::string, std::string>> found;
    for (int m = 0; m < cal.nchecks; m++) {
        const MasterCards &mc = cal.checks[m];
        CalibMismatch differ[8];
        const int n = calib_compare_cards(cards.cards, cards.count, mc.cards.cards, mc.cards.count, mc.kind,
                                          !o.dark_scale && !o.dark_optimize, differ, 8);
        for (int i = 0; i < n && i < 8; i++)
            found.emplace_back(differ[i].keyword, frame + ": " + differ[i].keyword + " " + differ[i].frame_value +
                                                      " differs from the " + mc.role + "'s " +
                                                      differ[i].master_value + " (" + mc.file + ")");
    }
    return found;
}

// Whether the file starts as a FITS file does: a gain map never does.
bool is_fits_file(const std::string &path)
{
    char start[10];
    FILE *f = fopen(path.c_str(), "rb");
    const bool fits = f && fread(start, 1, sizeof start, f) == sizeof start && memcmp(start, "SIMPLE  = ", 10) == 0;
    if (f)
        fclose(f);
    return fits;
}

// Whether a frame's header has a HISTORY card of this program's.
bool calibrated_by_levelbatch(const CardList &header)
{
    static const char kMark[] = "HISTORY levelbatch: ";
    for (int i = 0; i < header.count; i++)
        if (memcmp(header.cards + static_cast<size_t>(i) * 80, kMark, sizeof kMark - 1) == 0)
            return true;
    return false;
}

// ---- Frames read as stored (all but --bare), through the frame reader.

// How they are read: any FITS file by its content, float frames
// normalised to [0, 1] read x 65535.
FrameOptions stored_frame_options()
{
    FrameOptions fo;
    frame_default_options(&fo);
    fo.unit = FRAME_UNIT_SCALED;
    fo.compressed = frame_cfitsio_backend();
    return fo;
}

struct FrameCloser {
    void operator()(FrameInfo *f) const { frame_close(f); }
};
using FramePtr = std::unique_ptr<FrameInfo, FrameCloser>;

// A copy of a frame's cards as the record the checks take.
void take_cards(const FrameInfo *f, CardList *cards)
{
    free(cards->cards);
    const size_t n = static_cast<size_t>(f->ncards) * 80;
    cards->cards = static_cast<char *>(malloc(n + 1));
    cards->count = cards->cards ? f->ncards : 0;
    if (cards->cards) {
        memcpy(cards->cards, f->cards, n);
        cards->cards[n] = '\0';
    }
}

std::string size_fault(size_t width, size_t height, const Calibration &cal)
{
    char text[200];
    snprintf(text, sizeof text, "image dimensions (%zux%zu) do not match reference image dimensions (%dx%d)", width,
             height, cal.width, cal.height);
    return text;
}

// Bytes of frames in flight, taken before a frame's buffer is allocated and
// given back once it is written: frames of floats take twice the room of
// 16-bit ones. A frame larger than the whole budget still goes, alone.
class Budget {
public:
    explicit Budget(size_t bytes) : total_(bytes) {}
    void take(size_t n)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        freed_.wait(lock, [&] { return held_ == 0 || held_ + n <= total_; });
        held_ += n;
    }
    void give(size_t n)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        held_ -= std::min(n, held_);
        freed_.notify_all();
    }
    // Bytes taken for as long as it lives.
    class Held {
    public:
        Held(Budget *budget, size_t n) : budget_(budget), n_(n) { budget_->take(n_); }
        Held(const Held &) = delete;
        Held &operator=(const Held &) = delete;
        ~Held() { budget_->give(n_); }

    private:
        Budget *budget_;
        size_t n_;
    };

private:
    std::mutex mutex_;
    std::condition_variable freed_;
    size_t total_, held_ = 0;
};

struct Freer {
    void operator()(void *p) const { free(p); }
};

// The median of a float frame's finite values (of an even count, the
// lower of the middle two), for the report.
double median_of(const float *px, size_t n)
{
    std::vector<float> v;
    v.reserve(n);
    for (size_t i = 0; i < n; i++)
        if (std::isfinite(px[i]))
            v.push_back(px[i]);
    if (v.empty())
        return 0;
    const size_t k = (v.size() - 1) / 2;
    std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
    return v[k];
}

// ---- Steps both ways of reading a frame share.

// The capture cards' checks of a frame: its levelbatch HISTORY, and each
// master's cards (with --strict a mismatch fails the frame). False with
// r->reason set when the frame goes no further.
bool check_frame_cards(const BatchOptions &o, const Calibration &cal, const std::string &frame,
                       const CardList &header, FrameResult *r)
{
    // A second run into the frames' own folder would calibrate its own
    // outputs again.
    if (!o.recalibrate && calibrated_by_levelbatch(header)) {
        r->reason = "already calibrated by levelbatch; --recalibrate to calibrate it again";
        return false;
    }
    std::vector<std::pair<std::string, std::string>> mismatches = card_mismatches(o, cal, frame, header);
    if (o.strict && !mismatches.empty()) {
        for (size_t i = 0; i < mismatches.size(); i++)
            r->reason += (i ? "; " : "") + mismatches[i].second.substr(frame.size() + 2);
        return false;
    }
    r->warnings = std::move(mismatches);
    return true;
}

bool has_dark(const Calibration &cal) { return cal.masters.dark.type != CALIB_NONE; }
bool has_bias(const Calibration &cal) { return cal.masters.bias.type != CALIB_NONE; }

// The dark's factor of a frame: its EXPTIME over the dark's, or the one
// that leaves the frame (its samples before calibration) the least noise.
// False with r->reason set.
bool dark_factor_of(const BatchOptions &o, const Calibration &cal, const CardList &header, const CalibPlane *plane,
                    CalibParams *params, FrameResult *r)
{
    if (!has_dark(cal))
        return true;
    if (o.dark_scale) {
        double exptime = 0;
        if (!calib_card_number(header.cards, header.count, "EXPTIME", &exptime)) {
            r->reason = "no EXPTIME card to scale the dark by";
            return false;
        }
        params->dark_factor = exptime / cal.dark_exptime;
    } else if (o.dark_optimize) {
        char why[512];
        double k = 1;
        if (!calib_optimize_dark(&cal.masters, plane, 0, &k, nullptr, why, sizeof why)) {
            r->reason = why;
            return false;
        }
        params->dark_factor = k;
        r->note = " (dark x " + figure(k) + ")";
    }
    return true;
}

// More than a share of the pixels below zero before the pedestal: a
// warning, once a run.
void warn_below_zero(const Calibration &cal, const std::string &frame, size_t below, size_t n, FrameResult *r)
{
    if ((has_dark(cal) || has_bias(cal)) && static_cast<double>(below) > kBelowZeroShare * static_cast<double>(n)) {
        char text[160];
        snprintf(text, sizeof text, ": %.0f %% of the pixels fell below zero before the pedestal: the bias or the "
                                    "dark may have been subtracted twice",
                 100.0 * static_cast<double>(below) / static_cast<double>(n));
        r->warnings.emplace_back("below zero", frame + text);
    }
}

// The neighbours a frame's bad pixels are replaced from: of their own
// colour by the flat's or --cfa's pattern, or else the frame's BAYERPAT.
bool bad_pixel_pattern(const Calibration &cal, const CardList &header, size_t height, CalibPattern *same_colour,
                       FrameResult *r)
{
    char why[512];
    *same_colour = cal.bad_pattern;
    int cfa = CFA_NONE;
    if (cal.bad_pattern_of_frames && (!cfa_from_cards(header.cards, header.count, &cfa, why, sizeof why) ||
                                      !calib_pattern_from_cfa(cfa, height, 1, same_colour))) {
        r->reason = std::string(why) + "; --cfa gives the pattern";
        return false;
    }
    return true;
}

// What a frame's calibration came to, for its report row and HISTORY.
struct FrameFigures {
    bool as_float = false;
    double before = 0, after = 0;  // medians
    size_t below = 0, replaced = 0;
};

void report_figures(const Calibration &cal, const CalibParams &params, const FrameFigures &ff, FrameResult *r)
{
    if (ff.as_float) {
        r->figure("median_before", ff.before);
        r->figure("median_after", ff.after);
    } else {
        r->figure("median_before", static_cast<long long>(ff.before));
        r->figure("median_after", static_cast<long long>(ff.after));
    }
    if (has_dark(cal))
        r->figure("dark_factor", params.dark_factor);
    if (has_dark(cal) || has_bias(cal))
        r->figure("below_zero", static_cast<long long>(ff.below));
    if (cal.cosmetic)
        r->figure("bad_pixels_replaced", static_cast<long long>(ff.replaced));
}

std::string frame_history(const BatchOptions &o, const Calibration &cal, const CalibParams &params, size_t replaced)
{
    std::string history = cal.history;
    if (has_dark(cal))
        history += " x " + figure(params.dark_factor);
    // The pedestal of every calibration with a bias or a dark, as it was
    // with none; of the gains alone only when one was given.
    if (o.pedestal != 0 || has_dark(cal) || has_bias(cal))
        history += ", pedestal " + figure(o.pedestal);
    if (cal.cosmetic)
        history += ", " + std::to_string(replaced) + " bad pixels replaced";
    return history;
}

// Renames a written output into place; false with r->reason set.
bool commit_output(const BatchOptions &o, const Plan &plan, size_t index, Written &written_files, SafeOutput &out,
                   FrameResult *r)
{
    // A failed write shows here, with the system's reason, and leaves the
    // file at the output's name as it was.
    size_t earlier = SIZE_MAX;
    if (!written_files.commit(out, plan.output, index, &earlier)) {
        r->reason = earlier != SIZE_MAX ? "refused: " + plan.output + " is written in this run for " + o.frames[earlier]
                                        : plan.output + ": " + out.reason();
        return false;
    }
    r->status = FrameResult::kOk;
    return true;
}

// ---- Frames read as stored (all but --bare), through the frame reader.

// Pieces of rows each thread reads, calibrates and writes in turn: small
// enough to stay in a core's cache between the steps.
constexpr size_t kPieceBytes = 1 << 18;

// The first failure of a frame's threads.
class FirstFailure {
public:
    void set(const std::string &why)
    {
        std::lock_guard<std::mutex> hold(mutex_);
        if (why_.empty())
            why_ = why;
    }
    const std::string &why() const { return why_; }

private:
    std::mutex mutex_;
    std::string why_;
};

// A frame's output file written a piece of rows at a time by several
// threads: its header first, each piece at its place (the file holds the
// bottom row first), the last block's padding.
class PlacedOutput {
public:
    PlacedOutput(SafeOutput &out, size_t width, size_t height, int type, unsigned threads)
        : out_(out), width_(width), height_(height), type_(type), row_(width * frame_sample_bytes(type)),
          pieces_(threads)
    {
    }
    // The header of these cards, to be written by write_header(): the
    // pieces go after it.
    bool prepare(const std::string &cards, std::string *why)
    {
        return frame_write_header(width_, height_, type_, cards.data(), static_cast<int>(cards.size() / 80),
                                  &header_, why);
    }
    size_t header_size() const { return header_.size(); }
    bool write_header() { return out_.write_at(0, header_.data(), header_.size()); }
    // Rows first ... first + count - 1 of the file's order, encoded where
    // they are: they are not needed again.
    bool put_in_place(size_t first, size_t count, void *rows)
    {
        frame_encode_rows(type_, rows, width_, count, false, rows);
        return out_.write_at(static_cast<long long>(header_.size() + first * row_), rows, count * row_);
    }
    // Rows first ... first + count - 1 of the frame, counted from the top
    // row (the file's last) or in the file's order.
    bool put(size_t first, size_t count, const void *rows, unsigned worker, bool top_first = true)
    {
        std::vector<unsigned char> &piece = pieces_[worker];
        piece.resize(count * row_);
        frame_encode_rows(type_, rows, width_, count, top_first, piece.data());
        const size_t file_first = top_first ? height_ - first - count : first;
        return out_.write_at(static_cast<long long>(header_.size() + file_first * row_), piece.data(),
                             piece.size());
    }
    bool finish()
    {
        const size_t data = height_ * row_;
        if (data % 2880 == 0)
            return true;
        std::vector<unsigned char> pad(2880 - data % 2880, 0);
        return out_.write_at(static_cast<long long>(header_.size() + data), pad.data(), pad.size());
    }

private:
    SafeOutput &out_;
    size_t width_, height_;
    int type_;
    size_t row_;
    std::string header_;
    std::vector<std::vector<unsigned char>> pieces_;
};

// A frame opened to be read as stored, its rows in `row_order`: unscaled float frames (`*unit_here`)
// decide from what the threads read whether they are normalised; other
// floats through the reader's own rule. Null with the reason.
FrameInfo *open_stored(const std::string &path, int row_order, bool *unit_here, std::string *why)
{
    char text[512];
    FrameOptions fo = stored_frame_options();
    fo.unit = FRAME_UNIT_AS_STORED;
    fo.row_order = row_order;
    FramePtr f(frame_open(path.c_str(), &fo, text, sizeof text));
    *unit_here = frame_floats_as_stored(f.get());
    if (f && f->bitpix < 0 && !*unit_here) {
        fo.unit = FRAME_UNIT_SCALED;
        f.reset(frame_open(path.c_str(), &fo, text, sizeof text));
    }
    if (!f)
        *why = text;
    return f.release();
}

// Whether the frame's rows can be read by any thread: a plain file's
// integers, or floats as stored.
bool readable_by_pieces(const FrameInfo *f, bool unit_here) { return f->storage == FRAME_PLAIN && (f->bitpix > 0 || unit_here); }

// The whole frame into `out` (`sample`s), top row first, its pieces of
// rows on `threads` threads where it can; a normalised float frame read x
// 65535 (*normalised). False with the reason.
bool read_stored(FrameInfo *f, bool unit_here, int sample, void *out, unsigned threads, bool *normalised,
                 std::string *why)
{
    const size_t w = f->width, h = f->height, row_bytes = w * frame_sample_bytes(sample);
    const size_t per_piece = rows_per_piece(row_bytes, kPieceBytes);
    unsigned char *data = static_cast<unsigned char *>(out);
    char text[512];
    if (!readable_by_pieces(f, unit_here)) {
        if (!frame_read(f, sample, out, text, sizeof text)) {
            *why = text;
            return false;
        }
    } else {
        FirstFailure failure;
        for_each_piece(h, per_piece, threads, [&](size_t first, size_t count, unsigned) {
            char reason[512];
            // The piece's pages mapped in at once, not a fault a page.
            platform::prefault_for_writing(data + first * row_bytes, count * row_bytes);
            if (frame_read_rows(f, first, count, sample, data + first * row_bytes, reason, sizeof reason))
                return true;
            failure.set(reason);
            return false;
        });
        if (!failure.why().empty()) {
            *why = failure.why();
            return false;
        }
    }
    if (f->row_order == FRAME_ROWS_FILE_ORDER)
        for_each_piece(h / 2, per_piece, threads, [&](size_t first, size_t count, unsigned) {
            for (size_t y = first; y < first + count; y++)
                std::swap_ranges(data + y * row_bytes, data + (y + 1) * row_bytes, data + (h - 1 - y) * row_bytes);
            return true;
        });
    *normalised = f->bitpix < 0 && f->normalised == 1;  // decided by the reader
    if (unit_here && sample == FRAME_F32) {
        // Normalised when every value lies within [0, 1]: then read x 65535.
        std::atomic<bool> outside{false};
        float *v = static_cast<float *>(out);
        for_each_piece(h, per_piece, threads, [&](size_t first, size_t count, unsigned) {
            if (!outside && !frame_values_normalised(v + first * w, count * w))
                outside = true;
            return true;
        });
        *normalised = !outside;
        if (*normalised)
            for_each_piece(h, per_piece, threads, [&](size_t first, size_t count, unsigned) {
                frame_scale_normalised(v + first * w, count * w);
                return true;
            });
    }
    return true;
}

// Whether any value of an unscaled float frame lies outside [0, 1]
// (not-a-number aside), looked for from its first rows on: an ADU frame
// shows one within its first piece.
bool any_outside_unit(FrameInfo *f, bool *outside, std::string *why)
{
    const size_t rows = rows_per_piece(f->width * 4, kPieceBytes);
    std::vector<float> piece(rows * f->width);
    char text[512];
    *outside = false;
    for (size_t r = 0; r < f->height && !*outside; r += rows) {
        const size_t n = std::min(rows, f->height - r);
        if (!frame_read_rows(f, r, n, FRAME_F32, piece.data(), text, sizeof text)) {
            *why = text;
            return false;
        }
        *outside = !frame_values_normalised(piece.data(), n * f->width);
    }
    return true;
}

// One frame read as stored, calibrated row by row through the calibration
// core and written, 16-bit or float as its samples or --float say. The
// frame's rows are shared among the frame's threads; where no step needs
// the whole frame (the dark's optimisation, the bad pixels, the report's
// medians, the normalised floats' scale) each thread reads, calibrates and
// writes a piece at a time, and the frame is never whole in memory.
void calibrate_stored_frame(const BatchOptions &o, const Calibration &cal, Budget *budget, size_t index,
                            const Plan &plan, Written &written_files, FrameResult *r)
{
    const std::string &frame = o.frames[index];
    bool unit_here = false;
    std::string reason;
    // Where no step needs the whole frame its rows are read in the file's
    // order, a piece in one read.
    const bool optimize = has_dark(cal) && o.dark_optimize;
    const bool figures = !o.report.empty();
    bool whole = optimize || cal.cosmetic || figures;
    FramePtr f(open_stored(frame, whole ? FRAME_ROWS_TOP_FIRST : FRAME_ROWS_FILE_ORDER, &unit_here, &reason));
    if (!f) {
        r->reason = "cannot load: " + reason;
        return;
    }
    if (f->width != static_cast<size_t>(cal.width) || f->height != static_cast<size_t>(cal.height)) {
        r->reason = size_fault(f->width, f->height, cal);
        return;
    }
    CardList header;
    take_cards(f.get(), &header);
    if (!check_frame_cards(o, cal, frame, header, r))
        return;

    const bool as_float = o.float_output || !frame_has_16bit_integers(f.get());
    const int type = as_float ? CALIB_FLOAT32 : CALIB_UINT16;
    const int sample = as_float ? FRAME_F32 : FRAME_U16;
    const size_t w = f->width, h = f->height, n = w * h, row_bytes = w * (as_float ? 4 : 2);
    const size_t per_piece = rows_per_piece(row_bytes, kPieceBytes);
    const unsigned threads = std::max(1u, cal.threads);
    // A plain file's rows are read by any thread; a compressed file's in
    // one call, its tiles in turn.
    const bool by_pieces = readable_by_pieces(f.get(), unit_here);
    CalibParams params = {1.0, o.pedestal, type};
    whole = whole || !by_pieces;
    if (!whole && unit_here) {
        bool outside = false;
        if (!any_outside_unit(f.get(), &outside, &reason)) {
            r->reason = "cannot load: " + reason;
            return;
        }
        whole = !outside;  // normalised, or every value not a number
    }
    if (!optimize && !dark_factor_of(o, cal, header, nullptr, &params, r))
        return;
    CalibPattern same_colour;
    if (cal.cosmetic && !bad_pixel_pattern(cal, header, h, &same_colour, r))
        return;

    bool normalised = false;
    FirstFailure failure;
    std::atomic<size_t> below{0};
    FrameFigures ff;
    ff.as_float = as_float;
    SafeOutput out;
    PlacedOutput placed(out, w, h, sample, threads);
    // The frame's cards and this run's HISTORY, as the output's header.
    auto prepare_header = [&](size_t replaced) {
        std::string cards(header.cards ? header.cards : "", static_cast<size_t>(header.count) * 80);
        CardList lines;
        if (make_history_cards(frame_history(o, cal, params, replaced).c_str(), &lines.cards, &lines.count))
            cards.append(lines.cards, static_cast<size_t>(lines.count) * 80);
        std::string fault;
        if (placed.prepare(cards, &fault))
            return true;
        r->reason = plan.output + ": " + fault;
        return false;
    };
    // OUTDIR/NAME is a name this program makes: a link planted there is
    // replaced, never written through. A failed write shows at the
    // commit, with the system's reason.
    auto open_file = [&]() {
        if (out.open(plan.output.c_str(), SafeOutput::kReplaceLink, kTempTag))
            return true;
        r->reason = plan.output + ": " + out.reason();
        return false;
    };
    auto open_output = [&](size_t replaced) {
        if (!prepare_header(replaced) || !open_file())
            return false;
        placed.write_header();
        return true;
    };
    auto calibrate_rows = [&](size_t first, size_t count, unsigned char *rows) {
        size_t low = 0;
        for (size_t j = 0; j < count; j++)
            low += calib_row(&cal.masters, &params, first + j, rows + j * row_bytes, type, rows + j * row_bytes);
        below += low;
    };
    auto finish = [&]() {
        if (!failure.why().empty()) {
            r->reason = failure.why();
            return;
        }
        placed.finish();
        warn_below_zero(cal, frame, below, n, r);
        ff.below = below;
        if (figures)
            report_figures(cal, params, ff, r);
        if (normalised)
            r->note += " (float frame normalised to [0, 1], read x 65535)";
        commit_output(o, plan, index, written_files, out, r);
    };

    if (!whole) {
        // Each thread a piece at a time: read, calibrate, write.
        const Budget::Held held(budget, threads * per_piece * row_bytes);
        if (!open_output(0))
            return;
        std::vector<std::vector<unsigned char>> pieces(threads);
        for_each_piece(h, per_piece, threads, [&](size_t first, size_t count, unsigned worker) {
            std::vector<unsigned char> &piece = pieces[worker];
            piece.resize(per_piece * row_bytes);
            char text[512];
            if (!frame_read_rows(f.get(), first, count, sample, piece.data(), text, sizeof text)) {
                failure.set(std::string("cannot load: ") + text);
                return false;
            }
            // File rows first ... are the rows h - 1 - first ... counted from the top.
            size_t low = 0;
            for (size_t j = 0; j < count; j++)
                low += calib_row(&cal.masters, &params, h - 1 - (first + j), piece.data() + j * row_bytes, type,
                                 piece.data() + j * row_bytes);
            below += low;
            return placed.put_in_place(first, count, piece.data());
        });
        finish();
        return;
    }

    const Budget::Held held(budget, n * (as_float ? 4 : 2));
    std::unique_ptr<void, Freer> px(malloc(n * (as_float ? 4 : 2)));
    if (!px) {
        r->reason = "cannot load: out of memory";
        return;
    }
    unsigned char *data = static_cast<unsigned char *>(px.get());
    auto median = [&]() {
        return as_float ? median_of(static_cast<const float *>(px.get()), n)
                        : static_cast<double>(median_value(static_cast<const uint16_t *>(px.get()), n, threads));
    };
    // Where nothing needs the frame's samples as read, each piece is
    // calibrated as soon as it is read.
    bool calibrated = !optimize && !figures && by_pieces;
    if (calibrated && unit_here) {
        bool outside = false;
        if (!any_outside_unit(f.get(), &outside, &reason)) {
            r->reason = "cannot load: " + reason;
            return;
        }
        calibrated = outside;
    }
    // The bad pixels of rows [y0, y1), once the rows their replacement
    // reads are calibrated: bands of rows are replaced in any order, each
    // while others are.
    auto replace_rows = [&](size_t y0, size_t y1) {
        size_t done = 0;
        calib_replace_bad_pixels_rows(&cal.bad, &same_colour, data, type, y0, y1, &done);
        return done;
    };
    auto read_and_calibrate = [&](size_t first, size_t count) {
        char text[512];
        platform::prefault_for_writing(data + first * row_bytes, count * row_bytes);
        if (!frame_read_rows(f.get(), first, count, sample, data + first * row_bytes, text, sizeof text)) {
            failure.set(std::string("cannot load: ") + text);
            return false;
        }
        calibrate_rows(first, count, data + first * row_bytes);
        return true;
    };
    if (calibrated && cal.cosmetic) {
        // The header's size known before the count (the fewest and the
        // most pixels replaced give one size): each piece is finished (its
        // bad pixels replaced, written) as soon as it and the pieces its
        // replacement reads are calibrated, while it is still in the
        // cache; the header is written last.
        if (!prepare_header(0))
            return;
        const size_t fewest = placed.header_size();
        if (!prepare_header(cal.bad.count))
            return;
        if (fewest == placed.header_size()) {
            if (!open_file())
                return;
            const size_t pieces = (h + per_piece - 1) / per_piece;
            const size_t rows_read = static_cast<size_t>(std::max(1, same_colour.height));
            const size_t reach = (rows_read + per_piece - 1) / per_piece;
            // Each piece: 0 not yet calibrated, 1 calibrated, 2 finished.
            std::unique_ptr<std::atomic<int>[]> state(new std::atomic<int>[pieces]);
            for (size_t i = 0; i < pieces; i++)
                state[i] = 0;
            std::atomic<size_t> replaced{0};
            auto finish_piece = [&](size_t q, unsigned worker) {
                const size_t lo = q >= reach ? q - reach : 0, hi = std::min(pieces - 1, q + reach);
                for (size_t k = lo; k <= hi; k++)
                    if (state[k] == 0)
                        return true;  // the piece that completes these finishes it
                int calibrated_only = 1;
                if (!state[q].compare_exchange_strong(calibrated_only, 2))
                    return true;
                const size_t first = q * per_piece, count = std::min(per_piece, h - first);
                replaced += replace_rows(first, first + count);
                return placed.put(first, count, data + first * row_bytes, worker);
            };
            for_each_piece(h, per_piece, threads, [&](size_t first, size_t count, unsigned worker) {
                if (!read_and_calibrate(first, count))
                    return false;
                const size_t p = first / per_piece;
                state[p] = 1;
                const size_t lo = p >= reach ? p - reach : 0, hi = std::min(pieces - 1, p + reach);
                for (size_t q = lo; q <= hi; q++)
                    if (!finish_piece(q, worker))
                        return false;
                return true;
            });
            if (!failure.why().empty()) {
                r->reason = failure.why();
                return;
            }
            // Whatever a stopped write left unfinished fails the commit;
            // otherwise every piece is finished here.
            for (size_t q = 0; q < pieces; q++)
                if (state[q] == 1)
                    finish_piece(q, 0);
            ff.replaced = replaced;
            if (!prepare_header(ff.replaced))
                return;
            placed.write_header();
            finish();
            return;
        }
    }
    if (calibrated) {
        for_each_piece(h, per_piece, threads,
                       [&](size_t first, size_t count, unsigned) { return read_and_calibrate(first, count); });
        if (!failure.why().empty()) {
            r->reason = failure.why();
            return;
        }
    } else {
        if (!read_stored(f.get(), unit_here, sample, data, threads, &normalised, &reason)) {
            r->reason = "cannot load: " + reason;
            return;
        }
        const CalibPlane plane = {type, px.get(), w, h};
        if (optimize && !dark_factor_of(o, cal, header, &plane, &params, r))
            return;
        if (figures)
            ff.before = median();
    }
    if (!cal.cosmetic) {
        // The header is known: each piece written as soon as it is calibrated.
        if (!open_output(0))
            return;
        for_each_piece(h, per_piece, threads, [&](size_t first, size_t count, unsigned worker) {
            calibrate_rows(first, count, data + first * row_bytes);
            return placed.put(first, count, data + first * row_bytes, worker);
        });
    } else {
        if (!calibrated)
            for_each_piece(h, per_piece, threads, [&](size_t first, size_t count, unsigned) {
                calibrate_rows(first, count, data + first * row_bytes);
                return true;
            });
        std::atomic<size_t> replaced{0};
        // The header's size is known before the count when the fewest and
        // the most pixels replaced give headers of one size: then each
        // piece is written as soon as its bad pixels are replaced, and the
        // header last.
        size_t fewest = 0, most = 0;
        if (!prepare_header(0))
            return;
        fewest = placed.header_size();
        if (!prepare_header(cal.bad.count))
            return;
        most = placed.header_size();
        if (fewest == most) {
            if (!open_file())
                return;
            for_each_piece(h, per_piece, threads, [&](size_t first, size_t count, unsigned worker) {
                replaced += replace_rows(first, first + count);
                return placed.put(first, count, data + first * row_bytes, worker);
            });
            ff.replaced = replaced;
            if (!prepare_header(ff.replaced))
                return;
            placed.write_header();
        } else {
            for_each_piece(h, per_piece, threads, [&](size_t first, size_t count, unsigned) {
                replaced += replace_rows(first, first + count);
                return true;
            });
            ff.replaced = replaced;
            if (!open_output(ff.replaced))
                return;
            for_each_piece(h, per_piece, threads, [&](size_t first, size_t count, unsigned worker) {
                return placed.put(first, count, data + first * row_bytes, worker);
            });
        }
    }
    if (figures)
        ff.after = median();
    finish();
}

// One frame from start to end.
void calibrate_frame(const BatchOptions &o, const Calibration &cal, Budget *budget, size_t index, const Plan &plan,
                     const std::vector<std::string> &masters, Written &written_files, FrameResult *r)
{
    const std::string &frame = o.frames[index];
    r->status = FrameResult::kFailed;
    if (!plan.refusal.empty()) {
        r->reason = "refused: " + plan.refusal;
        return;
    }
    if (o.skip_existing && up_to_date(plan.output, frame, masters)) {
        r->status = FrameResult::kSkipped;
        return;
    }
    if (cal.reader) {
        calibrate_stored_frame(o, cal, budget, index, plan, written_files, r);
        return;
    }
    const bool figures = !o.report.empty();
    char why[512];
    CardList header;
    const int values = cal.as_stored ? FITS_VALUES_AS_STORED : FITS_VALUES_PER_FRAME;
    // A frame of another size is refused from its header: its pixels never
    // add to the memory in flight.
    FitsShape shape = {cal.width, cal.height, 16};
    const bool want_cards = !o.bare || cal.nchecks > 0 || o.dark_scale || !o.recalibrate ||
                            (cal.cosmetic && cal.bad_pattern_of_frames);
    ImagePtr img(load_fits_frame_shaped(frame.c_str(), values, &shape, want_cards ? &header.cards : nullptr,
                                        &header.count, why, sizeof why),
                 free_image);
    const std::string fault = frame_size_fault(shape.width, shape.height, shape.depth, cal);
    if (!fault.empty()) {
        r->reason = fault;
        return;
    }
    if (!img) {
        r->reason = std::string("cannot load: ") + why;
        return;
    }
    if (!check_frame_cards(o, cal, frame, header, r))
        return;
    CalibParams params = {1.0, o.pedestal, CALIB_UINT16};
    const CalibPlane plane = plane_of(img.get());
    if (!dark_factor_of(o, cal, header, &plane, &params, r))
        return;
    const size_t n = static_cast<size_t>(img->width) * img->height;
    FrameFigures ff;
    if (figures)
        ff.before = static_cast<double>(median_value(pixels(img.get()), n));
    ff.below = correct(cal, params, img.get());
    warn_below_zero(cal, frame, ff.below, n, r);
    if (cal.cosmetic) {
        CalibPattern same_colour;
        if (!bad_pixel_pattern(cal, header, static_cast<size_t>(img->height), &same_colour, r))
            return;
        calib_replace_bad_pixels(&cal.bad, &same_colour, img->data, CALIB_UINT16, &ff.replaced);
    }
    if (figures) {
        ff.after = static_cast<double>(median_value(pixels(img.get()), n));
        report_figures(cal, params, ff, r);
    }
    const std::string history = frame_history(o, cal, params, ff.replaced);
    std::string cards = o.bare ? std::string() : output_cards(header, history);
    // OUTDIR/NAME is a name this program makes: a link planted there is
    // replaced, never written through.
    SafeOutput out;
    if (!out.open(plan.output.c_str(), SafeOutput::kReplaceLink, kTempTag)) {
        r->reason = plan.output + ": " + out.reason();
        return;
    }
    bool written = write_fits_header_cards(out.stream(), img.get(), cards.data(),
                                           static_cast<int>(cards.size() / 80)) &&
                   write_fits_data_in_place(out.stream(), img.get());
    if (!written && !ferror(out.stream())) {
        // The writer gave up without a failed write: nothing to keep, and
        // the file at the output's name stays as it was.
        out.discard();
        r->reason = plan.output + ": the frame could not be encoded";
        return;
    }
    commit_output(o, plan, index, written_files, out, r);
}

bool fail(const std::string &file, const std::string &why)
{
    fprintf(stderr, "levelbatch: %s: %s\n", printable(file.c_str()).c_str(), printable(why.c_str()).c_str());
    return false;
}

// A master bias or dark: 16-bit, the frames' size, its values as stored,
// its capture cards kept for the checks.
// The dark just loaded, by either way of reading: its EXPTIME when it is
// scaled, and its name in HISTORY.
bool take_dark(const BatchOptions &o, Calibration *cal)
{
    const MasterCards &mc = cal->checks[cal->nchecks - 1];
    if (o.dark_scale && (!calib_card_number(mc.cards.cards, mc.cards.count, "EXPTIME", &cal->dark_exptime) ||
                         !(cal->dark_exptime > 0)))
        return fail(o.dark, "no EXPTIME card of more than 0 to scale the dark by");
    cal->history += ", dark " + o.dark;
    return true;
}

bool load_master(const std::string &file, const char *role, int kind, ImagePtr *img, Calibration *cal)
{
    char why[512];
    MasterCards &mc = cal->checks[cal->nchecks];
    img->reset(load_fits_frame(file.c_str(), FITS_VALUES_AS_STORED, &mc.cards.cards, &mc.cards.count, why,
                               sizeof why));
    if (!*img)
        return fail(file, why);
    const std::string fault = frame_size_fault((*img)->width, (*img)->height, (*img)->depth, *cal);
    if (!fault.empty())
        return fail(file, fault);
    mc.role = role;
    mc.kind = kind;
    mc.file = file;
    cal->nchecks++;
    return true;
}

// The bad pixels of the run: found in the masters, listed in a file; the
// counts printed, the set saved when asked.
bool load_bad_pixels(const BatchOptions &o, Calibration *cal)
{
    char why[512];
    if (!calib_bad_pixels_init(&cal->bad, static_cast<size_t>(cal->width), static_cast<size_t>(cal->height), 1,
                               why, sizeof why))
        return fail(o.map, why);
    if (o.cosmetic) {
        // Hot and cold pixels need a dark; dead ones come from the gains.
        const CalibCosmeticOptions find = {o.cosmetic_kappa, cal->masters.dark.type != CALIB_NONE ? 1 : 0, 1};
        if (!calib_find_bad_pixels(&cal->masters, &find, &cal->bad, nullptr, nullptr, why, sizeof why))
            return fail(o.dark.empty() ? o.map : o.dark, why);
    }
    if (!o.bad_pixels.empty() && !calib_read_bad_pixels(o.bad_pixels.c_str(), &cal->bad, why, sizeof why))
        return fail(o.bad_pixels, why);
    const size_t *k = cal->bad.kinds;
    fprintf(o.out, "bad pixels: hot %zu, cold %zu, dead %zu, listed %zu\n", k[CALIB_BAD_HOT], k[CALIB_BAD_COLD],
            k[CALIB_BAD_DEAD], k[CALIB_BAD_LISTED]);
    fflush(o.out);
    if (!o.save_bad_pixels.empty()) {
        platform::FileId id, other;
        if (platform::file_id(o.save_bad_pixels.c_str(), &id)) {
            std::vector<std::string> inputs = o.frames;
            for (const std::string *f : {&o.map, &o.dark, &o.bias, &o.bad_pixels})
                if (!f->empty())
                    inputs.push_back(*f);
            for (const std::string &f : inputs)
                if (platform::file_id(f.c_str(), &other) && other == id)
                    return fail(o.save_bad_pixels, "is one of this run's inputs");
        }
        const std::string comment = "bad pixels of " + std::to_string(cal->width) + " x " +
                                    std::to_string(cal->height) + " frames, x y from 1 (levelbatch)";
        if (!calib_write_bad_pixels(o.save_bad_pixels.c_str(), &cal->bad, comment.c_str(), why, sizeof why))
            return fail(o.save_bad_pixels, why);
    }
    cal->cosmetic = true;
    return true;
}

// A flat's gains by `rule`, channel by channel when the flat's cards (or
// --cfa) name a colour pattern; the bad pixels' neighbours follow it.
bool flat_gains(const BatchOptions &o, const CalibPlane &flat, size_t height, int rule_kind, const char *cards,
                int ncards, Calibration *cal)
{
    char why[512];
    int pattern = o.cfa;
    if (pattern < 0 && !cfa_from_cards(cards, ncards, &pattern, why, sizeof why))
        return fail(o.map, std::string(why) + "; --cfa gives the pattern");
    CalibPattern channels;
    if (!calib_pattern_from_cfa(pattern, height, 1, &channels))
        return fail(o.map, "no such colour pattern");
    const CalibFlatOptions rule = {rule_kind, &channels};
    if (!calib_gains_from_flat(&flat, &rule, &cal->gains, why, sizeof why))
        return fail(o.map, why);
    cal->history = "levelbatch: flat " + o.map;
    if (pattern != CFA_NONE)
        cal->history += std::string(", channel by channel (") + cfa_name(pattern) + ")";
    cal->bad_pattern = channels;
    cal->bad_pattern_of_frames = pattern == CFA_NONE && o.cfa < 0;
    return true;
}

// The gains of a gain map, through levelfix's reader and messages: a bad
// map ends the run here.
bool load_map_gains(const BatchOptions &o, Calibration *cal)
{
    // A master flat given as the map: say what to do, not only that the
    // map cannot be parsed.
    if (is_fits_file(o.map))
        return fail(o.map, "MAP is a FITS frame: use --flat to take the gains from a flat");
    cal->map = load_gain_map(o.map.c_str(), &cal->width, &cal->height);
    fflush(stdout);
    calib_gains_from_map(cal->map.values, static_cast<size_t>(cal->width), static_cast<size_t>(cal->height),
                         &cal->gains);
    cal->history = "levelbatch: gain map " + o.map;
    // A map has no cards: the frames' give their colours, or --cfa.
    cal->bad_pattern_of_frames = o.cfa < 0;
    if (o.cfa >= 0 && !calib_pattern_from_cfa(o.cfa, static_cast<size_t>(cal->height), 1, &cal->bad_pattern))
        return fail(o.map, "no such colour pattern");
    return true;
}

// The gains, the masters and the bad pixels, or a message and false: the
// run stops before any frame is touched.
bool load_calibration(const BatchOptions &o, Calibration *cal)
{
    char why[512];
    cal->as_stored = !o.dark.empty() || !o.bias.empty() || o.pedestal != 0 || o.cosmetic || !o.bad_pixels.empty();
    if (o.flat) {
        // As levelmap loads it: on its own, with the reader's value changes.
        MasterCards &mc = cal->checks[cal->nchecks];
        cal->flat.reset(load_fits_frame(o.map.c_str(), FITS_VALUES_PER_FRAME, &mc.cards.cards, &mc.cards.count, why,
                                        sizeof why));
        if (!cal->flat)
            return fail(o.map, why);
        mc.role = "flat";
        mc.kind = CALIB_MASTER_FLAT;
        mc.file = o.map;
        cal->nchecks++;
        const Image *flat = cal->flat.get();
        if (flat->depth != 16)
            return fail(o.map, "the flat is not a 16-bit frame (depth " + std::to_string(flat->depth) + ")");
        size_t n = static_cast<size_t>(flat->width) * flat->height;
        if (n < 3)
            return fail(o.map, "the flat is too small for a gain map");
        cal->width = flat->width;
        cal->height = flat->height;
        // levelmap's gains (with a colour pattern, levelmap --cfa's: each
        // channel's mean over its pixels from pixel 2 on), as levelfix
        // reads them back. The flat's buffer holds the top row first.
        if (!flat_gains(o, plane_of(flat), static_cast<size_t>(flat->height), CALIB_FLAT_LEVELMAP, mc.cards.cards,
                        mc.cards.count, cal))
            return false;
    } else if (!load_map_gains(o, cal)) {
        return false;
    }
    if (!o.bias.empty()) {
        if (!load_master(o.bias, "bias", CALIB_MASTER_BIAS, &cal->bias, cal))
            return false;
        cal->history += ", bias " + o.bias;
    }
    if (!o.dark.empty()) {
        if (!load_master(o.dark, "dark", CALIB_MASTER_DARK, &cal->dark, cal))
            return false;
        if (!take_dark(o, cal))
            return false;
    }
    CalibMasters &m = cal->masters;
    m.width = static_cast<size_t>(cal->width);
    m.height = static_cast<size_t>(cal->height);
    m.bias = cal->bias ? plane_of(cal->bias.get()) : CalibPlane{CALIB_NONE, nullptr, 0, 0};
    m.dark = cal->dark ? plane_of(cal->dark.get()) : CalibPlane{CALIB_NONE, nullptr, 0, 0};
    m.gains = &cal->gains;
    if (!calib_check_masters(&m, why, sizeof why))
        return fail(o.dark.empty() ? o.map : o.dark, why);
    if ((o.cosmetic || !o.bad_pixels.empty()) && !load_bad_pixels(o, cal))
        return false;
    return true;
}

// A master (flat, bias or dark) through the frame reader, as stored: 16-bit
// integers as such, any other frame as floats; its cards kept for the
// checks. False after a message.
bool load_stored_master(const std::string &file, const char *role, int kind, Samples<uint16_t> *v16,
                        Samples<float> *vf, CalibPlane *plane, Calibration *cal, FramePtr *frame = nullptr)
{
    std::string why;
    bool unit_here = false;
    FramePtr f(open_stored(file, FRAME_ROWS_TOP_FIRST, &unit_here, &why));
    if (!f)
        return fail(file, why);
    if (kind != CALIB_MASTER_FLAT &&
        (f->width != static_cast<size_t>(cal->width) || f->height != static_cast<size_t>(cal->height)))
        return fail(file, size_fault(f->width, f->height, *cal));
    if (f->width > static_cast<size_t>(INT_MAX) / f->height)
        return fail(file, "the frame is too large");
    const size_t n = f->width * f->height;
    bool read, normalised = false;
    const unsigned threads = platform::usable_cores();
    try {
        if (frame_has_16bit_integers(f.get())) {
            v16->resize(n);
            read = read_stored(f.get(), unit_here, FRAME_U16, v16->data(), threads, &normalised, &why);
            *plane = {CALIB_UINT16, v16->data(), f->width, f->height};
        } else {
            vf->resize(n);
            read = read_stored(f.get(), unit_here, FRAME_F32, vf->data(), threads, &normalised, &why);
            *plane = {CALIB_FLOAT32, vf->data(), f->width, f->height};
        }
    } catch (const std::bad_alloc &) {
        return fail(file, "out of memory");
    }
    if (!read)
        return fail(file, why);
    MasterCards &mc = cal->checks[cal->nchecks];
    take_cards(f.get(), &mc.cards);
    mc.role = role;
    mc.kind = kind;
    mc.file = file;
    cal->nchecks++;
    if (frame)
        *frame = std::move(f);
    return true;
}

// The gains, the masters and the bad pixels of a run whose frames are read
// as stored: a flat's gains are its mean over every pixel (of the channel)
// over the pixel, in double. A message and false when one fails.
bool load_stored_calibration(const BatchOptions &o, Calibration *cal)
{
    char why[512];
    cal->reader = true;
    cal->as_stored = true;
    CalibMasters &m = cal->masters;
    if (o.flat) {
        CalibPlane flat;
        FramePtr f;
        if (!load_stored_master(o.map, "flat", CALIB_MASTER_FLAT, &cal->flat16, &cal->flatf, &flat, cal, &f))
            return false;
        cal->width = static_cast<int>(f->width);
        cal->height = static_cast<int>(f->height);
        if (!flat_gains(o, flat, f->height, CALIB_FLAT_EXACT, f->cards, f->ncards, cal))
            return false;
    } else if (!load_map_gains(o, cal)) {
        return false;
    }
    m.bias = CalibPlane{CALIB_NONE, nullptr, 0, 0};
    m.dark = CalibPlane{CALIB_NONE, nullptr, 0, 0};
    if (!o.bias.empty()) {
        if (!load_stored_master(o.bias, "bias", CALIB_MASTER_BIAS, &cal->bias16, &cal->biasf, &m.bias, cal))
            return false;
        cal->history += ", bias " + o.bias;
    }
    if (!o.dark.empty()) {
        if (!load_stored_master(o.dark, "dark", CALIB_MASTER_DARK, &cal->dark16, &cal->darkf, &m.dark, cal))
            return false;
        if (!take_dark(o, cal))
            return false;
    }
    m.width = static_cast<size_t>(cal->width);
    m.height = static_cast<size_t>(cal->height);
    m.gains = &cal->gains;
    if (!calib_check_masters(&m, why, sizeof why))
        return fail(o.dark.empty() ? o.map : o.dark, why);
    if ((o.cosmetic || !o.bad_pixels.empty()) && !load_bad_pixels(o, cal))
        return false;
    // What the frames in flight may hold: the bound less the gains and
    // the masters, and a little for the rest.
    auto bytes_of = [](const Samples<uint16_t> &a, const Samples<float> &b) {
        return a.empty() ? (b.empty() ? 0 : 4) : 2;
    };
    const size_t fixed = (cal->map.values ? 8 : bytes_of(cal->flat16, cal->flatf)) + bytes_of(cal->bias16, cal->biasf) +
                         bytes_of(cal->dark16, cal->darkf);
    const size_t n = static_cast<size_t>(cal->width) * static_cast<size_t>(cal->height);
    cal->budget = n * (kBytesPerPixelBound - kBytesPerPixelSpare - std::min<size_t>(fixed, 14));
    return true;
}

bool make_outdir(const std::string &dir)
{
    platform::FileStatus st;
    if (platform::status(dir.c_str(), &st)) {
        if (!st.is_directory)
            return fail(dir, "not a directory");
        return true;
    }
    if (!platform::make_directory(dir.c_str()))
        return fail(dir, platform::last_error_text());
    return true;
}

// Results handed from the workers to the printer, which prints them in
// input order as soon as each is there.
class Results {
public:
    explicit Results(size_t n) : results_(n), ready_(n, false) {}
    void put(size_t i, FrameResult result)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        results_[i] = std::move(result);
        ready_[i] = true;
        changed_.notify_all();
    }
    FrameResult take(size_t i)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return static_cast<bool>(ready_[i]); });
        return std::move(results_[i]);
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<FrameResult> results_;
    std::vector<bool> ready_;
};

// A JSON string: control bytes, quotes and backslashes escaped; a byte that
// is not part of valid UTF-8 is given as the character of its number, as
// Latin-1 reads it, so that every line parses.
std::string json_string(const std::string &text)
{
    std::string s = "\"";
    char esc[8];
    for (size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\') {
            s += '\\';
            s += static_cast<char>(c);
            i++;
            continue;
        }
        if (c < 0x20 || c == 0x7f) {
            snprintf(esc, sizeof esc, "\\u%04x", c);
            s += esc;
            i++;
            continue;
        }
        if (c < 0x80) {
            s += static_cast<char>(c);
            i++;
            continue;
        }
        // The length of a well-formed sequence starting here, or 0.
        size_t len = c >= 0xc2 && c <= 0xdf ? 2 : c >= 0xe0 && c <= 0xef ? 3 : c >= 0xf0 && c <= 0xf4 ? 4 : 0;
        bool ok = len > 0 && i + len <= text.size();
        for (size_t k = 1; ok && k < len; k++)
            ok = (static_cast<unsigned char>(text[i + k]) & 0xc0) == 0x80;
        if (ok && len >= 3) {
            unsigned char c1 = static_cast<unsigned char>(text[i + 1]);
            // Overlong forms, UTF-16 surrogates and beyond U+10FFFF.
            ok = !(c == 0xe0 && c1 < 0xa0) && !(c == 0xed && c1 >= 0xa0) && !(c == 0xf0 && c1 < 0x90) &&
                 !(c == 0xf4 && c1 >= 0x90);
        }
        if (ok) {
            s.append(text, i, len);
            i += len;
        } else {
            snprintf(esc, sizeof esc, "\\u%04x", c);
            s += esc;
            i++;
        }
    }
    return s + "\"";
}

std::string report_row(const std::string &frame, const std::string &output, const FrameResult &r)
{
    static const char *const kStatus[] = {"ok", "failed", "skipped"};
    std::string row = "{\"input\": " + json_string(frame) + ", \"output\": " + json_string(output) +
                      ", \"status\": \"" + kStatus[r.status] + "\"";
    if (r.status == FrameResult::kFailed)
        row += ", \"reason\": " + json_string(r.reason);
    char seconds[32];
    snprintf(seconds, sizeof seconds, "%.3f", r.seconds);
    row += std::string(", \"seconds\": ") + seconds;
    for (const auto &f : r.figures)
        row += ", " + json_string(f.first) + ": " + f.second;
    return row + "}\n";
}

// The file names in `dir`'s part of `path`, and the rest.
std::pair<std::string, std::string> split_path(const std::string &path)
{
    size_t cut = path.find_last_of(platform::kPathSeparators);
    if (cut == std::string::npos)
        return {"", path};
    return {path.substr(0, cut + 1), path.substr(cut + 1)};
}

// Removes the temporary files that a killed run of levelbatch left for
// these destinations: only names that levelbatch gives its own, of these
// destinations, and only plain files.
void remove_stale_temporaries(const std::vector<std::string> &destinations)
{
    std::unordered_map<std::string, std::unordered_set<std::string>> stems;  // dir, stems
    for (const auto &d : destinations)
        stems[split_path(d).first].insert(SafeOutput::temp_stem(d, kTempTag));
    std::vector<std::string> names;
    for (const auto &dir : stems) {
        if (!platform::list_directory(dir.first.empty() ? "." : dir.first.c_str(), &names))
            continue;
        for (const auto &name : names) {
            if (name.size() <= 6)
                continue;
            auto stem = dir.second.find(name.substr(0, name.size() - 6));
            if (stem == dir.second.end() || !SafeOutput::is_temp_name(name, *stem))
                continue;
            const std::string path = dir.first + name;
            platform::FileStatus st;
            if (platform::link_status(path.c_str(), &st) && st.is_regular)
                platform::remove_file(path.c_str());
        }
    }
}

// One line on standard error, redrawn in place; cleared before each line
// of standard output, which may go to the same terminal.
constexpr int kProgressWidth = 72;

void clear_progress(FILE *f)
{
    fprintf(f, "\r%*s\r", kProgressWidth, "");
    fflush(f);
}

void show_progress(FILE *f, size_t done, size_t total, double seconds)
{
    double rate = seconds > 0 ? done / seconds : 0;
    double left = rate > 0 ? (total - done) / rate : 0;
    fprintf(f, "\rlevelbatch: %zu/%zu frames, %.1f frames/s, %.0f s left", done, total, rate, left);
    fflush(f);
}

}  // namespace

bool batch_parse_shard(const char *text, int *index, int *count)
{
    long values[2];
    const char *p = text;
    for (int k = 0; k < 2; k++) {
        if (*p < '0' || *p > '9')
            return false;
        char *end = nullptr;
        errno = 0;
        values[k] = strtol(p, &end, 10);
        if (errno != 0 || values[k] < 1 || values[k] > 1000000)
            return false;
        p = end;
        if (*p != (k == 0 ? '/' : '\0'))
            return false;
        p++;
    }
    if (values[0] > values[1])
        return false;
    *index = static_cast<int>(values[0]);
    *count = static_cast<int>(values[1]);
    return true;
}

int run_batch(const BatchOptions &o)
{
    Calibration cal;
    if (!(o.bare ? load_calibration(o, &cal) : load_stored_calibration(o, &cal)) || !make_outdir(o.outdir))
        return 1;
    // Decided over the whole list, so that every shard refuses what one
    // run would.
    const std::vector<Plan> plans = plan_outputs(o);
    std::vector<size_t> mine;
    const int count = std::max(o.shard_count, 1);
    for (size_t i = static_cast<size_t>(std::max(o.shard_index, 1) - 1); i < o.frames.size(); i += count)
        mine.push_back(i);
    const std::vector<std::string> masters = masters_of(o);

    // The report is a run's output like the frames: it may replace none of
    // the run's inputs or outputs.
    SafeOutput report;
    std::string report_target;
    if (!o.report.empty()) {
        platform::FileId id, other;
        bool exists = platform::file_id(o.report.c_str(), &id);
        std::vector<std::string> inputs = masters;
        inputs.insert(inputs.end(), o.frames.begin(), o.frames.end());
        for (const auto &in : inputs)
            if (exists && platform::file_id(in.c_str(), &other) && other == id) {
                fail(o.report, "is one of this run's inputs");
                return 1;
            }
        // Any shard's output: the shards may share a folder.
        for (size_t i = 0; i < plans.size(); i++)
            if (plans[i].output == o.report ||
                (exists && platform::file_id(plans[i].output.c_str(), &other) && other == id)) {
                fail(o.report, "is written in this run for " + o.frames[i]);
                return 1;
            }
        if (!platform::follow_links(o.report.c_str(), &report_target))
            report_target = o.report;
    }
    if (o.skip_existing) {
        std::vector<std::string> outputs;
        for (size_t i : mine)
            outputs.push_back(plans[i].output);
        if (!report_target.empty())
            outputs.push_back(report_target);
        remove_stale_temporaries(outputs);
    }
    if (!o.report.empty() && !report.open(o.report.c_str(), SafeOutput::kResolveLink, kTempTag)) {
        fail(o.report, report.reason());
        return 1;
    }

    const size_t total = mine.size();
    int jobs = o.jobs > 0 ? o.jobs
                          : batch_default_jobs(o.flat, !o.dark.empty(), platform::usable_cores(), !o.bias.empty());
    // The report's temporary file takes one of the slots a signal cleans up.
    const int most = o.report.empty() ? kMaxJobs : kMaxJobs - 1;
    jobs = static_cast<int>(std::min<size_t>(std::min(jobs, most), std::max<size_t>(total, 1)));
    // The cores left over are shared by each frame's steps.
    cal.threads = std::max(1u, platform::usable_cores() / static_cast<unsigned>(jobs));

    Results results(total);
    Written written(o.sync);
    Budget budget(cal.budget);
    std::atomic<size_t> next{0};
    auto work = [&] {
        for (size_t k; (k = next.fetch_add(1)) < total;) {
            const size_t i = mine[k];
            FrameResult r;
            const auto began = std::chrono::steady_clock::now();
            calibrate_frame(o, cal, &budget, i, plans[i], masters, written, &r);
            r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
            results.put(k, std::move(r));
        }
    };
    std::vector<std::thread> workers;
    for (int t = 0; t < jobs; t++) {
        try {
            workers.emplace_back(work);
        } catch (const std::system_error &) {
            break;  // fewer frames in flight; at least this thread works
        }
    }
    // Without any worker thread the printer does the frames itself, in order.
    if (workers.empty())
        work();

    const auto start = std::chrono::steady_clock::now();
    size_t counts[3] = {0, 0, 0};
    std::set<std::string> warned;  // each kind of warning once a run
    for (size_t k = 0; k < total; k++) {
        const size_t i = mine[k];
        FrameResult r = results.take(k);
        counts[r.status]++;
        std::string line;
        if (r.status == FrameResult::kOk)
            line = o.frames[i] + " -> " + plans[i].output + r.note;
        else if (r.status == FrameResult::kSkipped)
            line = o.frames[i] + " -> " + plans[i].output + ": skipped, up to date";
        else
            line = o.frames[i] + ": " + r.reason;
        if (o.progress)
            clear_progress(o.progress);
        for (const auto &w : r.warnings)
            if (warned.insert(w.first).second)
                fprintf(stderr, "levelbatch: warning: %s\n", printable(w.second.c_str()).c_str());
        fflush(stderr);
        // Names and reader messages may hold control bytes: one line each.
        fprintf(o.out, "%s\n", printable(line.c_str()).c_str());
        fflush(o.out);
        if (report.stream()) {
            const std::string row = report_row(o.frames[i], plans[i].output, r);
            fwrite(row.data(), 1, row.size(), report.stream());
        }
        if (o.progress && k + 1 < total) {
            std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
            show_progress(o.progress, k + 1, total, took.count());
        }
    }
    for (auto &w : workers)
        w.join();
    const size_t corrected = counts[FrameResult::kOk], failed = counts[FrameResult::kFailed];
    if (o.skip_existing)
        fprintf(o.out, "frames corrected: %zu, failed: %zu, skipped: %zu\n", corrected, failed,
                counts[FrameResult::kSkipped]);
    else
        fprintf(o.out, "frames corrected: %zu, failed: %zu\n", corrected, failed);
    fflush(o.out);
    bool reported = true;
    if (report.stream() && !report.commit(o.sync ? SafeOutput::kSync : SafeOutput::kNoSync))
        reported = fail(o.report, report.reason());
    return failed == 0 && reported ? 0 : 1;
}
