// levelbatch: applies one gain map (or the flat it would be made from), and
// optionally a master bias and dark and a bad-pixel correction, to a
// night's frames in one run.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "batch/batch.h"
#include "fileio/cfa.h"
#include "fileio/frame_list.h"
#include "util/platform.h"
#include "util/printable.h"

// Goes to stdout for --help and to stderr after a wrong command line. An option added to main
// needs its line here too, as nothing derives this text from the option table.
static const char kUsage[] =
    "Usage: levelbatch [options] MAP OUTDIR FRAME...\n"
    "       levelbatch [options] --files-from LIST MAP OUTDIR [FRAME...]\n"
    "Corrects every FRAME with the gain map MAP and writes it to OUTDIR.\n"
    "      --flat         MAP is a flat frame (any FITS), not a gain map\n"
    "  -b, --bias FILE    a master bias subtracted from every frame\n"
    "  -d, --dark FILE    a master dark (bias included) subtracted from every frame\n"
    "      --dark-scale   the dark times the frame's EXPTIME over the dark's\n"
    "      --dark-optimize  the dark times the factor (0 to 2) that leaves\n"
    "                     each frame the least noise\n"
    "      --pedestal P   added to every pixel last (default 0)\n"
    "      --cosmetic[=K] replace hot and cold pixels (the dark's, K sigma from\n"
    "                     its median; default 5) and the flat's dead pixels\n"
    "      --bad-pixels FILE  replace the pixels listed, one \"x y\" a line\n"
    "      --save-bad-pixels FILE  write the run's bad pixels in that form\n"
    "      --strict       fail a frame whose capture cards differ from a master's\n"
    "  -s, --suffix S     inserted before each output name's extension\n"
    "  -j, --jobs N       frames in flight (default: as memory and cores allow)\n"
    "      --bare         levelfix's file: its header, its loading and its markers\n"
    "      --float        every output as 32-bit floats (else float frames only)\n"
    "      --files-from LIST  the frames' names, one a line (- for standard input);\n"
    "                     a FRAME that is a folder stands for its FITS files\n"
    "      --recalibrate  also frames levelbatch has calibrated (its HISTORY)\n"
    "      --cfa PATTERN  the flat's colour pattern (RGGB, BGGR, GRBG, GBRG or none)\n"
    "                     in place of its BAYERPAT (or the frames'): a colour\n"
    "                     flat's gains are taken channel by channel, and bad\n"
    "                     pixels take neighbours of their own colour\n"
    "      --shard I/N    only the frames at positions I, I+N, I+2N, ... of the list\n"
    "                     (counting from 1): N runs, I = 1 to N, write what one run writes\n"
    "      --skip-existing  keep outputs newer than their frame and every master,\n"
    "                     and remove the temporary files a killed run left for them\n"
    "      --report FILE  one JSON line a frame: input, output, status, reason,\n"
    "                     seconds, median_before, median_after (and dark_factor,\n"
    "                     below_zero, bad_pixels_replaced when they apply)\n"
    "      --sync         put each output on the disk before it is reported written\n"
    "                     (fsync of the file, then of OUTDIR): for removable drives\n"
    "  -h, --help         show this help\n"
    "      --version      show the version\n";

// A finite number, the whole argument.
static bool number(const char *arg, double *out)
{
    char *end = nullptr;
    // strtod sets errno on overflow but does not clear it on success, so a value left by an
    // earlier call would refuse a good number.
    errno = 0;
    const double v = strtod(arg, &end);
    // An argument without digits leaves end at arg, "5x" leaves end at the x, and "1e999" sets
    // errno. strtod accepts "inf" and "nan" as numbers, so they need the last test. On failure
    // *out keeps its old value.
    if (end == arg || *end != '\0' || errno != 0 || !std::isfinite(v))
        return false;
    *out = v;
    return true;
}

// Returns the exit status, so that main can return the call directly. A null `why` prints the
// usage alone, as when the caller has already written a message of its own.
static int wrong_command_line(const char *why)
{
    if (why)
        fprintf(stderr, "levelbatch: %s\n", why);
    fputs(kUsage, stderr);
    return 1;
}

// Turns the command line into one BatchOptions and hands it to run_batch. Checks that concern a
// single option are made as it is read; those that concern two options, or the operands, wait
// until the loop has ended, since options may come in any order. Frame names are gathered last, so
// a wrong option is reported before a list is opened.
int main(int argc, char **argv)
{
    // Codes for options without a short letter start at 1000, above any character code, so they
    // cannot clash with 'd' or 's' in the switch.
    enum { kFlat = 1000, kBare, kVersion, kCfa, kShard, kSkipExisting, kReport, kDarkScale, kDarkOptimize,
           kPedestal, kCosmetic, kBadPixels, kSaveBad, kStrict, kRecalibrate, kSync, kFloat, kFilesFrom };
    // Where a long option has a short form, both give the same letter and so reach the same case.
    // The second field says whether a value must follow; the extra true on "cosmetic" marks its
    // value as optional.
    static const platform::LongOption longs[] = {
        {"dark", true, 'd'},  {"suffix", true, 's'}, {"jobs", true, 'j'},
        {"help", false, 'h'}, {"flat", false, kFlat}, {"bare", false, kBare},
        {"version", false, kVersion}, {"cfa", true, kCfa}, {"shard", true, kShard},
        {"skip-existing", false, kSkipExisting}, {"report", true, kReport},
        {"bias", true, 'b'}, {"dark-scale", false, kDarkScale}, {"dark-optimize", false, kDarkOptimize},
        {"pedestal", true, kPedestal}, {"cosmetic", false, kCosmetic, true}, {"bad-pixels", true, kBadPixels},
        {"save-bad-pixels", true, kSaveBad}, {"strict", false, kStrict}, {"recalibrate", false, kRecalibrate},
        {"sync", false, kSync}, {"float", false, kFloat}, {"files-from", true, kFilesFrom},
    };
    std::vector<std::string> lists;
    BatchOptions options;
    const char *arg = nullptr;
    // Once the loop is done, `operands` is the index in argv of the first argument that is not an
    // option: MAP.
    int operands = 1, code;
    while ((code = platform::next_option(argc, argv, "d:b:s:j:h", longs, sizeof longs / sizeof longs[0],
                                         &arg, &operands)) != -1) {
        switch (code) {
        case 'd': options.dark = arg; break;
        case 'b': options.bias = arg; break;
        case kDarkScale: options.dark_scale = true; break;
        case kDarkOptimize: options.dark_optimize = true; break;
        case kPedestal:
            if (!number(arg, &options.pedestal))
                return wrong_command_line("the pedestal must be a number");
            break;
        case kCosmetic:
            options.cosmetic = true;
            // A plain --cosmetic comes with a null arg and leaves cosmetic_kappa at its default.
            // Zero and negative values are finite numbers, so number() lets them through and the
            // second test refuses them.
            if (arg && (!number(arg, &options.cosmetic_kappa) || !(options.cosmetic_kappa > 0)))
                return wrong_command_line("the cosmetic correction's K must be a number above 0");
            break;
        case kBadPixels: options.bad_pixels = arg; break;
        case kSaveBad: options.save_bad_pixels = arg; break;
        case kStrict: options.strict = true; break;
        case 's': options.suffix = arg; break;
        case 'j': {
            char *end = nullptr;
            errno = 0;
            long n = strtol(arg, &end, 10);
            // The range is tested while n is still a long, so the cast to int below cannot cut it.
            // "8" passes; "8x", "0" and "65" do not.
            if (end == arg || *end != '\0' || errno != 0 || n < 1 || n > 64)
                return wrong_command_line("jobs must be a whole number from 1 to 64");
            options.jobs = static_cast<int>(n);
            break;
        }
        // Help and version end the run at once with status 0: options after them are not looked
        // at, but a mistake before them is reported first.
        case 'h': fputs(kUsage, stdout); return 0;
        case kFlat: options.flat = true; break;
        case kBare: options.bare = true; break;
        case kFloat: options.float_output = true; break;
        // Repeated --files-from options add up, while a repeated -d or -s replaces the earlier
        // value.
        case kFilesFrom: lists.push_back(arg); break;
        case kRecalibrate: options.recalibrate = true; break;
        case kCfa:
            if (!cfa_parse(arg, &options.cfa)) {
                // This message quotes the argument, so the usage text follows without a second
                // reason.
                fprintf(stderr, "levelbatch: unknown colour pattern '%s' (RGGB, BGGR, GRBG, GBRG or none)\n", arg);
                return wrong_command_line(nullptr);
            }
            break;
        case kVersion: printf("levelbatch %s\n", LEVELKIT_VERSION); return 0;
        case kShard:
            if (!batch_parse_shard(arg, &options.shard_index, &options.shard_count))
                return wrong_command_line("the shard must be I/N, whole numbers with 1 <= I <= N");
            break;
        case kSkipExisting: options.skip_existing = true; break;
        case kSync: options.sync = true; break;
        case kReport:
            if (!*arg)
                return wrong_command_line("the report needs a file name");
            options.report = arg;
            break;
        default: return wrong_command_line(nullptr);
        }
    }
    // MAP, OUTDIR and one FRAME make 3; with --files-from the frames may all come from the lists,
    // so 2 will do. This also keeps the reads of argv[operands + 1] and the range of names below
    // within argv.
    if (argc - operands < (lists.empty() ? 3 : 2))
        return wrong_command_line("a map, an output folder and at least one frame are needed");
    if (options.bare && options.float_output)
        return wrong_command_line("--bare writes levelfix's 16-bit file: not with --float");
    options.map = argv[operands];
    options.outdir = argv[operands + 1];
    // Empty when only MAP and OUTDIR were given, which the check above allows only with a list.
    std::vector<std::string> names(argv + operands + 2, argv + argc);
    std::string why;
    // Lists are read in the order given, and the first that fails ends the run before any frame is
    // corrected.
    for (const auto &list : lists)
        if (!read_frame_list(list, stdin, &names, &why)) {
            fprintf(stderr, "levelbatch: %s\n", printable(why.c_str()).c_str());
            return 1;
        }
    // Called once, after the lists, so names from the command line and from lists are treated
    // alike.
    if (!add_frames(names, &options.frames, &why)) {
        fprintf(stderr, "levelbatch: %s\n", printable(why.c_str()).c_str());
        return 1;
    }
    // A separator in the suffix would put the output outside OUTDIR.
    const size_t sep = options.suffix.find_first_of(platform::kPathSeparators);
    // With '/' as a separator, the suffix "_a/b" gives sep = 2, and the message quotes that
    // character.
    if (sep != std::string::npos) {
        const std::string why = std::string("the suffix must not hold a '") + options.suffix[sep] + "'";
        return wrong_command_line(why.c_str());
    }
    // Both options set the factor applied to the dark, one from exposure times and one from the
    // noise, so only one can hold.
    if (options.dark_scale && options.dark_optimize)
        return wrong_command_line("--dark-scale and --dark-optimize exclude each other");
    // Checked here and not in the loop, because -d may come after --dark-scale.
    if ((options.dark_scale || options.dark_optimize) && options.dark.empty())
        return wrong_command_line("--dark-scale and --dark-optimize need a dark (-d)");
    // Every frame in flight takes a buffer of its size; freed, it is the
    // next frame's, without faulting in fresh pages (a third of the
    // system time at 61 Mpx).
    platform::keep_freed_blocks();
    // When stderr goes to a file or a pipe, progress keeps its default from BatchOptions.
    if (platform::is_terminal(stderr))
        options.progress = stderr;
    // The batch's result becomes the exit status of the program.
    return run_batch(options);
}
