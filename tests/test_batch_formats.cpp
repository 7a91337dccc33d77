// levelbatch on the files people bring: every sample type and scaling,
// extensions, compressed files, any name, against astropy's values of the
// same files; lists of frames and folders.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "fileio/frame.h"
#include "test_support.h"

namespace {

lk::RunResult Levelbatch(const std::vector<std::string> &args, const std::string &cwd)
{
    std::vector<std::string> argv = {lk::Program("levelbatch")};
    argv.insert(argv.end(), args.begin(), args.end());
    return lk::Run(argv, cwd);
}

// A gain map of w x h: gains from 0.75 to 1.25, as "%f" text.
std::string GainMap(int w, int h, std::vector<double> *gains)
{
    std::string map = std::to_string(w) + " " + std::to_string(h) + "\n";
    for (int i = 0; i < w * h; i++) {
        char line[32];
        snprintf(line, sizeof line, "%f\n", 0.75 + 0.5 * (i % 11) / 10.0);
        gains->push_back(atof(line));
        map += line;
    }
    return map;
}

// The values of an output as written (top row first), and its type.
std::vector<double> Output(const std::string &path, int *type) { return lk::FrameValues(path, FRAME_F64, type); }

// astropy's values of a fixture (file row order) as doubles, top row first.
std::vector<double> Reference(const std::string &native, const std::string &dtype, size_t w, size_t h)
{
    std::vector<double> v(w * h);
    for (size_t i = 0; i < w * h; i++) {
        const char *p = native.data();
        double x = 0;
        if (dtype == "uint8") x = static_cast<unsigned char>(p[i]);
        else if (dtype == "int16") { int16_t s; memcpy(&s, p + 2 * i, 2); x = s; }
        else if (dtype == "uint16") { uint16_t s; memcpy(&s, p + 2 * i, 2); x = s; }
        else if (dtype == "int32") { int32_t s; memcpy(&s, p + 4 * i, 4); x = s; }
        else if (dtype == "uint32") { uint32_t s; memcpy(&s, p + 4 * i, 4); x = s; }
        else if (dtype == "float32") { float s; memcpy(&s, p + 4 * i, 4); x = s; }
        else { memcpy(&x, p + 8 * i, 8); }
        v[(h - 1 - i / w) * w + i % w] = x;
    }
    return v;
}

// The fixtures of frame_astropy.py in `dir`, two of them renamed as people
// name files (upper case, no extension), and a text file and a cube that
// are no images; "NAME FILE DTYPE" lines, with the new names.
std::string AstropyFixtures(const lk::TempDir &dir, size_t w, size_t h)
{
    lk::RunResult made = lk::Run({lk::Python(), lk::TestDir() + "/frame_astropy.py", "make", dir.path()});
    EXPECT_EQ(made.status, 0) << made.err;
    EXPECT_EQ(rename((dir / "u16.fits").c_str(), (dir / "U16.FITS").c_str()), 0);
    EXPECT_EQ(rename((dir / "i32.fits").c_str(), (dir / "i32").c_str()), 0);
    lk::WriteFile(dir / "text.fit", "SIMPLE = T, says this text\n");
    auto cube = lk::BasicCards(16, static_cast<int>(w), static_cast<int>(h));
    cube[2] = lk::Card("NAXIS", "3");
    cube.push_back(lk::Card("NAXIS3", "3"));
    cube.push_back(lk::RawCard("END"));
    lk::WriteFile(dir / "rgb.fit", lk::HeaderBlocks(cube) + lk::PadToBlock(std::string(w * h * 6, '\0')));
    std::string lines;
    std::istringstream in(made.out);
    for (std::string name, file, dtype; in >> name >> file >> dtype;)
        lines += name + " " + (file == "u16.fits" ? "U16.FITS" : file == "i32.fits" ? "i32" : file) + " " + dtype + "\n";
    return lines;
}

// Every kind of file astropy writes, through levelbatch with a map: a
// 16-bit output for 8- and 16-bit integers (clamped, truncated), a float one
// for the others ((v x gain) as float, not-a-number kept), a normalised
// float frame x 65535; the frames that are not images fail alone.
TEST(BatchFormats, EveryKindOfFileAgainstAstropysValues)
{
    LK_POSIX_ONLY("the astropy references are made on Linux");
    if (!lk::HavePythonModule("astropy"))
        GTEST_SKIP() << "astropy is not installed (Debian package python3-astropy)";
    lk::TempDir dir;
    const size_t w = 13, h = 7;
    std::istringstream lines(AstropyFixtures(dir, w, h));
    std::vector<double> gains;
    lk::WriteFile(dir / "map.txt", GainMap(w, h, &gains));
    std::vector<std::string> args = {"map.txt", "out", "text.fit", "rgb.fit"};
    struct Case {
        std::string name, file, dtype, output;
    };
    std::vector<Case> cases;
    for (std::string name, file, dtype; lines >> name >> file >> dtype;) {
        std::string output = file;
        for (const char *packed : {".fz", ".gz"})
            if (output.size() > 3 && output.compare(output.size() - 3, 3, packed) == 0)
                output.resize(output.size() - 3);
        cases.push_back({name, file, dtype, output});
        args.push_back(file);
    }
    ASSERT_EQ(cases.size(), 19u);
    lk::RunResult r = Levelbatch(args, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("text.fit: cannot load: not a FITS file (its first card is not SIMPLE)\n"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("rgb.fit: cannot load: a cube of 3 planes (NAXIS3 = 3), not one image\n"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("unit.fits -> out/unit.fits (float frame normalised to [0, 1], read x 65535)\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("frames corrected: 19, failed: 2\n"), std::string::npos) << r.out;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<double> ref = Reference(lk::ReadFile(dir / (c.name + ".native")), c.dtype, w, h);
        int type = 0;
        const std::vector<double> got = Output(dir / ("out/" + c.output), &type);
        ASSERT_EQ(got.size(), ref.size());
        // 16-bit integers stay 16-bit, BLANK (astropy's not-a-number) 0.
        const bool sixteen = c.dtype == "uint8" || c.dtype == "int16" || c.dtype == "uint16" || c.name == "i16blank";
        EXPECT_EQ(type, sixteen ? FRAME_U16 : FRAME_F32);
        const double unit = c.name == "unit" ? 65535 : 1;
        for (size_t i = 0; i < got.size(); i++) {
            double want;
            if (sixteen)
                want = std::isnan(ref[i]) ? 0 : std::trunc(std::min(65535.0, std::max(0.0, ref[i] * gains[i])));
            else  // read as 32-bit floats, then calibrated in double
                want = static_cast<float>(static_cast<double>(static_cast<float>(ref[i] * unit)) * gains[i]);
            if (std::isnan(want)) {
                EXPECT_TRUE(std::isnan(got[i])) << i;
            } else {
                ASSERT_EQ(got[i], want) << i << ": " << ref[i];
            }
        }
    }
    // Every float output passes fitsverify.
    if (lk::Succeeds("command -v fitsverify"))
        for (const char *f : {"out/f32.fits", "out/f64.fits", "out/i32", "out/fz_float.fits"}) {
            lk::RunResult v = lk::Run({"/bin/sh", "-c", std::string("fitsverify -q '") + (dir / f) + "'"});
            EXPECT_NE(v.out.find("verification OK"), std::string::npos) << f << v.out << v.err;
        }
}

// Frames from a list (a file or standard input) and from folders, in name
// order; --float writes 16-bit frames as floats, with the suffix before the
// extension.
TEST(BatchFormats, ListsFoldersAndFloatOutputs)
{
    LK_POSIX_ONLY("standard input through the shell");
    lk::TempDir dir;
    const int w = 4, h = 3;
    std::vector<double> gains;
    lk::WriteFile(dir / "map.txt", GainMap(w, h, &gains));
    std::vector<int> physical(w * h);  // file order
    for (int i = 0; i < w * h; i++)
        physical[static_cast<size_t>(i)] = i * 1000 + 500;
    const std::string frame = lk::Fits16(w, h, physical);
    ASSERT_TRUE(std::filesystem::create_directories(dir / "night/sub"));
    for (const char *name : {"night/L2.FIT", "night/L10.fts", "night/a", "night/sub/deep.fit", "x.fit", "y.fit"})
        lk::WriteFile(dir / name, frame);
    lk::WriteFile(dir / "night/notes.txt", "not a frame");
    lk::WriteFile(dir / "list.txt", "x.fit\n\nnight\r\n");
    lk::RunResult r = Levelbatch({"--files-from", "list.txt", "-s", "_c", "map.txt", "out", "y.fit"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out,
              "Reference: (4 x 3)\nLoaded 12 compensation values from map.txt\n"
              "y.fit -> out/y_c.fit\nx.fit -> out/x_c.fit\n"
              "night/L10.fts -> out/L10_c.fts\nnight/L2.FIT -> out/L2_c.FIT\nnight/a -> out/a_c\n"
              "frames corrected: 5, failed: 0\n");
    r = lk::Run({"/bin/sh", "-c", "printf 'y.fit\\n' | " + lk::Program("levelbatch") +
                                      " --float --files-from - map.txt float"},
                dir.path());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    int type = 0;
    std::vector<double> got = Output(dir / "float/y.fit", &type);
    EXPECT_EQ(type, FRAME_F32);
    ASSERT_EQ(got.size(), physical.size());
    for (int i = 0; i < w * h; i++) {
        const size_t file = static_cast<size_t>((h - 1 - i / w) * w + i % w);
        EXPECT_EQ(got[static_cast<size_t>(i)], static_cast<float>(physical[file] * gains[static_cast<size_t>(i)]));
    }
    r = Levelbatch({"--files-from", "missing.txt", "map.txt", "out"}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "levelbatch: missing.txt: No such file or directory\n");
}

}  // namespace


namespace {

// A night from a float master flat: each light pixel times the master's
// mean over every pixel divided by the pixel, in double.
TEST(BatchFormats, AFloatMasterFlatCorrectsEveryPixel)
{
    lk::TempDir dir;
    const size_t w = 20, h = 9, n = w * h;
    std::vector<float> flat(n);
    for (size_t i = 0; i < n; i++)
        flat[i] = static_cast<float>((1000.0 + 10.0 * (i % 7) + (i * 37 % 11)) * 1.25);
    flat[5] = 0;  // a dead pixel: gain 1
    char why[256];
    ASSERT_EQ(frame_write((dir / "master.fits").c_str(), w, h, FRAME_F32, flat.data(), nullptr, 0, nullptr, why, sizeof why), 1);
    int type = 0;
    const std::vector<double> master = Output(dir / "master.fits", &type);
    ASSERT_EQ(master.size(), n);
    // The lights through the float master: (v x mean / flat), every pixel.
    std::vector<uint16_t> light(n, 20000);
    ASSERT_EQ(frame_write((dir / "light.fits").c_str(), w, h, FRAME_U16, light.data(), nullptr, 0, nullptr, why, sizeof why), 1);
    lk::RunResult r = Levelbatch({"--flat", "master.fits", "out", "light.fits"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::vector<double> out = Output(dir / "out/light.fits", &type);
    EXPECT_EQ(type, FRAME_U16);
    double sum = 0;
    for (double m : master)
        sum += m;
    for (size_t i = 0; i < n; i++)
        ASSERT_EQ(out[i], master[i] ? std::trunc(20000 * (sum / static_cast<double>(n) / master[i])) : 20000) << i;
}

}  // namespace

namespace {

// levelstack's master by its definition, from values as read (top row
// first): the flats less the bias, each scaled by the flats' mean level
// over its own (means over every finite value), the median or the mean of
// each pixel; as floats, or rounded and clamped to 16 bits. A pixel where
// an input is not a number is not a number. Empty when a level is not above
// 0, which cannot be scaled.
std::vector<double> StackReference(const std::vector<std::vector<double>> &flats, const std::vector<double> &bias,
                                   bool normalize, bool median, bool as_float)
{
    const size_t nf = flats.size(), n = flats[0].size();
    auto value = [&](size_t j, size_t i) {
        const double v = flats[j][i] - (bias.empty() ? 0.0 : bias[i]);
        return as_float ? v : std::max(0.0, v);
    };
    std::vector<double> scale(nf, 1.0);
    if (normalize) {
        std::vector<double> level(nf);
        double total = 0;
        for (size_t j = 0; j < nf; j++) {
            long double sum = 0;
            size_t count = 0;
            for (size_t i = 0; i < n; i++)
                if (std::isfinite(value(j, i))) {
                    sum += value(j, i);
                    count++;
                }
            level[j] = static_cast<double>(sum) / static_cast<double>(count);
            if (!(level[j] > 0))
                return {};
            total += level[j];
        }
        for (size_t j = 0; j < nf; j++)
            scale[j] = total / static_cast<double>(nf) / level[j];
    }
    std::vector<double> master(n);
    for (size_t i = 0; i < n; i++) {
        std::vector<double> v;
        bool undefined = false;
        for (size_t j = 0; j < nf; j++) {
            v.push_back(value(j, i) * scale[j]);
            undefined = undefined || std::isnan(v.back());
        }
        double m;
        if (median) {
            std::sort(v.begin(), v.end());
            m = nf % 2 ? v[nf / 2] : (v[nf / 2 - 1] + v[nf / 2]) / 2;
        } else {
            double sum = 0;
            for (double x : v)
                sum += x;
            m = sum / static_cast<double>(nf);
        }
        if (undefined)
            master[i] = as_float ? std::nan("") : 0;
        else
            master[i] = as_float ? static_cast<float>(m) : std::min(65535.0, std::max(0.0, std::round(m)));
    }
    return master;
}

// Every kind of file astropy writes through levelstack, as a flat among two
// 16-bit ones (scaled, the median) and as the bias of two 16-bit flats
// (--no-normalize, the mean): a 16-bit master when every input is of 8- or
// 16-bit integers, read as stored (negative values 0), else a float one;
// every pixel combined, no markers. A cube and a text file fail alone.
TEST(StackFormats, EveryKindOfFileAgainstAstropysValues)
{
    LK_POSIX_ONLY("the astropy references are made on Linux");
    if (!lk::HavePythonModule("astropy"))
        GTEST_SKIP() << "astropy is not installed (Debian package python3-astropy)";
    lk::TempDir dir;
    const size_t w = 13, h = 7, n = w * h;
    std::istringstream lines(AstropyFixtures(dir, w, h));
    // The companions: 16-bit flats of their own levels.
    std::vector<std::vector<double>> companions(2, std::vector<double>(n));
    for (size_t j = 0; j < 2; j++) {
        std::vector<uint16_t> v(n);
        for (size_t i = 0; i < n; i++) {
            v[i] = static_cast<uint16_t>(20000 + 9000 * j + (i * 2654435761u >> 7) % 4000);
            companions[j][i] = v[i];
        }
        char why[256];
        const std::string name = dir / ("comp" + std::to_string(j) + ".fits");
        ASSERT_EQ(frame_write(name.c_str(), w, h, FRAME_U16, v.data(), nullptr, 0, nullptr, why, sizeof why), 1) << why;
    }
    size_t cases = 0;
    for (std::string name, file, dtype; lines >> name >> file >> dtype; cases++) {
        SCOPED_TRACE(name);
        const std::vector<double> ref = Reference(lk::ReadFile(dir / (name + ".native")), dtype, w, h);
        const bool sixteen = dtype == "uint8" || dtype == "int16" || dtype == "uint16" || name == "i16blank";
        // The values as levelstack reads them: 16-bit ones clamped (BLANK
        // 0), others as floats (normalised ones x 65535).
        std::vector<double> as_read(n);
        for (size_t i = 0; i < n; i++) {
            if (sixteen)
                as_read[i] = std::isnan(ref[i]) ? 0 : std::min(65535.0, std::max(0.0, ref[i]));
            else
                as_read[i] = static_cast<float>(static_cast<double>(static_cast<float>(ref[i])) * (name == "unit" ? 65535 : 1));
        }
        const std::vector<std::string> flat_run = {"-o", "flat_" + name + ".fits", file, "comp0.fits", "comp1.fits"};
        const std::vector<std::string> bias_run = {"--no-normalize", "-m", "mean", "-b", file, "-o", "bias_" + name + ".fits",
                                                   "comp0.fits", "comp1.fits"};
        for (const auto &args : {flat_run, bias_run}) {
            const bool as_flat = args[0] == "-o";
            std::vector<std::string> argv = {lk::Program("levelstack")};
            argv.insert(argv.end(), args.begin(), args.end());
            const std::vector<double> want =
                as_flat ? StackReference({as_read, companions[0], companions[1]}, {}, true, true, !sixteen)
                        : StackReference({companions[0], companions[1]}, as_read, false, false, !sixteen);
            lk::RunResult r = lk::Run(argv, dir.path());
            if (want.empty()) {  // a flat with a pixel far below 0 (astropy's fz_float)
                EXPECT_EQ(r.status, 1);
                EXPECT_NE(r.err.find(file + ": mean level -"), std::string::npos) << r.err;
                continue;
            }
            ASSERT_EQ(r.status, 0) << r.out << r.err;
            if (name == "unit") {
                EXPECT_NE(r.out.find("unit.fits: 13 x 7" + std::string(as_flat ? ", mean " : ", bias")), std::string::npos);
                EXPECT_NE(r.out.find("(float frame normalised to [0, 1], read x 65535)\n"), std::string::npos) << r.out;
            }
            EXPECT_EQ(r.out.find(", float master\n") != std::string::npos, !sixteen) << r.out;
            int type = 0;
            const std::vector<double> got = Output(dir / (as_flat ? "flat_" : "bias_") + name + ".fits", &type);
            EXPECT_EQ(type, sixteen ? FRAME_U16 : FRAME_F32);
            ASSERT_EQ(got.size(), n);
            for (size_t i = 0; i < n; i++) {
                if (std::isnan(want[i])) {
                    EXPECT_TRUE(std::isnan(got[i])) << i;
                } else {
                    ASSERT_EQ(got[i], want[i]) << (as_flat ? "flat " : "bias ") << i << ": " << ref[i];
                }
            }
        }
    }
    ASSERT_EQ(cases, 19u);

    // A float master passes fitsverify and reads back in astropy as written.
    const std::string master = dir / "flat_f32.fits";
    if (lk::Succeeds("command -v fitsverify"))
        for (const std::string &f : {master, dir / "flat_u16.fits", dir / "bias_f64.fits"}) {
            lk::RunResult v = lk::Run({"/bin/sh", "-c", "fitsverify -q '" + f + "'"});
            EXPECT_NE(v.out.find("verification OK"), std::string::npos) << f << v.out << v.err;
        }
    lk::RunResult back = lk::Run({lk::Python(), lk::TestDir() + "/frame_astropy.py", "read", master});
    ASSERT_EQ(back.status, 0) << back.err;
    std::istringstream values(back.out);
    std::string dtype;
    values >> dtype;
    EXPECT_EQ(dtype, "float32");
    int type = 0;
    const std::vector<double> written = Output(master, &type);
    for (size_t i = 0; i < n; i++) {
        std::string text;
        ASSERT_TRUE(values >> text);
        const double v = text == "nan" ? std::nan("") : std::stod(text);
        const double ours = written[(h - 1 - i / w) * w + i % w];  // astropy's rows are the file's
        EXPECT_TRUE(v == ours || (std::isnan(v) && std::isnan(ours))) << i << ": " << text << " " << ours;
    }

    // The cube and the text file fail on their own.
    for (const auto &[file, err] : {std::pair<std::string, std::string>{"text.fit", "levelstack: text.fit: not a FITS file (its first card is not SIMPLE)\n"},
                                    {"rgb.fit", "levelstack: rgb.fit: a cube of 3 planes (NAXIS3 = 3), not one image\n"}}) {
        lk::RunResult r = lk::Run({lk::Program("levelstack"), "-o", "bad.fits", "comp0.fits", file, "comp1.fits"}, dir.path());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, err);
        EXPECT_FALSE(lk::FileExists(dir / "bad.fits"));
    }
}

// Flats from a list (a file or standard input) and from a folder, in name
// order; --float makes a float master of 16-bit flats, whose values are
// the 16-bit master's unrounded.
TEST(StackFormats, ListsFoldersAndFloatMasters)
{
    LK_POSIX_ONLY("standard input through the shell");
    lk::TempDir dir;
    const size_t w = 5, h = 4, n = w * h;
    ASSERT_TRUE(std::filesystem::create_directories(dir / "flats/sub"));
    std::vector<std::vector<double>> values;
    const char *names[] = {"flats/F10.FIT", "flats/F2", "flats/sub/deep.fit", "x.fits", "y.fits"};
    for (size_t j = 0; j < 5; j++) {
        std::vector<uint16_t> v(n);
        for (size_t i = 0; i < n; i++)
            v[i] = static_cast<uint16_t>(10000 + 1000 * j + i * 37 + (j * i) % 3);
        values.emplace_back(v.begin(), v.end());
        char why[256];
        ASSERT_EQ(frame_write((dir / names[j]).c_str(), w, h, FRAME_U16, v.data(), nullptr, 0, nullptr, why, sizeof why), 1);
    }
    lk::WriteFile(dir / "flats/notes.txt", "not a frame");
    lk::WriteFile(dir / "list.txt", "x.fits\n\nflats\r\n");
    lk::RunResult r = lk::Run({lk::Program("levelstack"), "-m", "mean", "--files-from", "list.txt", "-o", "m.fits", "y.fits"},
                              dir.path());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // y, x, then the folder's F10.FIT and F2 (by name; not its subfolder).
    size_t at = 0;
    for (const char *f : {"y.fits: ", "x.fits: ", "flats/F10.FIT: ", "flats/F2: "}) {
        at = r.out.find(f, at);
        EXPECT_NE(at, std::string::npos) << f << r.out;
    }
    EXPECT_EQ(r.out.find("deep.fit"), std::string::npos);
    EXPECT_NE(r.out.find("Stacked 4 flats"), std::string::npos) << r.out;
    const std::vector<std::vector<double>> four = {values[4], values[3], values[0], values[1]};
    int type = 0;
    EXPECT_EQ(Output(dir / "m.fits", &type), StackReference(four, {}, true, false, false));
    EXPECT_EQ(type, FRAME_U16);
    r = lk::Run({"/bin/sh", "-c", "printf 'x.fits\\ny.fits\\n' | " + lk::Program("levelstack") +
                                      " --float -m mean --files-from - -o f.fits flats"},
                dir.path());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(Output(dir / "f.fits", &type), StackReference({values[0], values[1], values[3], values[4]}, {}, true, false, true));
    EXPECT_EQ(type, FRAME_F32);
    r = lk::Run({lk::Program("levelstack"), "--files-from", "missing.txt", "-o", "m.fits", "x.fits", "y.fits"}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "levelstack: missing.txt: No such file or directory\n");
}

}  // namespace
