// levelstack: combines many flat frames into a master flat, from which
// levelmap makes a gain map with less of any one flat's noise.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <string>
#include <vector>

#include "fileio/cfa.h"
#include "fileio/frame_list.h"
#include "stack/stack.h"
#include "util/platform.h"
#include "util/printable.h"

// Turns a command line into one StackJob and hands it to run_stack, whose result becomes the exit
// status. main reads the options first, then builds the list of flats in steps: names from the
// command line, names from the list files, and folders expanded into the files they hold. Each
// step needs the one before it to be finished. A wrong option, an unreadable list or too few flats
// ends the program with status 1 before run_stack is called.
static const char kUsage[] =
    "Usage: levelstack [options] -o MASTER.fit FLAT.fit FLAT.fit...\n"
    "Combines flat frames, less a bias frame, into a master flat. A FLAT that is\n"
    "a folder stands for its FITS files, in name order.\n"
    "  -m, --method M     median (default), mean or sigma (sigma-clipped mean)\n"
    "  -k, --kappa K      sigma: drop values more than K deviations from the median\n"
    "                     (a number of at least 1; default 3)\n"
    "  -b, --bias FILE    a master bias or dark-flat frame subtracted from every flat\n"
    "      --no-normalize combine the flats as they are, not scaled to one level\n"
    "      --cfa PATTERN  the flats' colour pattern (RGGB, BGGR, GRBG, GBRG or none)\n"
    "                     in place of their BAYERPAT: colour flats are scaled\n"
    "                     channel by channel\n"
    "  -o, --output FILE  the master flat to write (required)\n"
    "      --float        a float master (BITPIX -32), from 16-bit flats too; it is\n"
    "                     float anyway when an input is not of 8- or 16-bit integers\n"
    "      --files-from LIST  the flats' names, one a line, after those given\n"
    "                     (- reads them from standard input)\n"
    "  -j, --jobs N       threads (default: one per core)\n"
    "      --sync         put the master on the disk before exiting (fsync of the\n"
    "                     file, then of its folder): for removable drives\n"
    "  -h, --help         show this help\n"
    "      --version      show the version\n";

// Gives the exit status, so callers can return it directly. `why` is null when there is no further
// message to print, as after a caller's own more exact one, and the usage then stands alone.
static int wrong_command_line(const char *why)
{
    if (why)
        fprintf(stderr, "levelstack: %s\n", why);
    fputs(kUsage, stderr);
    return 1;
}

// A whole argument that is a finite number.
static bool parse_number(const char *text, double *out)
{
    // strtod reports a range error only through errno and leaves it alone on success, so an old
    // value has to be cleared first.
    char *end = nullptr;
    errno = 0;
    double v = strtod(text, &end);
    // An empty argument leaves end at text, "3x" leaves it at the x, and "1e999" sets ERANGE.
    // "inf" and "nan" parse without error, so isfinite has to refuse them. On failure *out keeps
    // its value.
    if (end == text || *end != '\0' || errno == ERANGE || !std::isfinite(v))
        return false;
    *out = v;
    return true;
}

int main(int argc, char **argv)
{
    // Numbered from 1000 so that options with only a long name cannot collide with the character
    // codes of the short ones in the switch.
    enum { kNoNormalize = 1000, kVersion, kCfa, kSync, kFloat, kFilesFrom };
    static const platform::LongOption longs[] = {
        {"method", true, 'm'},  {"kappa", true, 'k'}, {"bias", true, 'b'},
        {"output", true, 'o'},  {"jobs", true, 'j'},  {"help", false, 'h'},
        {"no-normalize", false, kNoNormalize},        {"version", false, kVersion},
        {"cfa", true, kCfa},                           {"sync", false, kSync},
        {"float", false, kFloat},                      {"files-from", true, kFilesFrom},
    };
    // Repeated --files-from options add up here, whereas a second -o or -m replaces the first.
    std::vector<std::string> lists;
    StackJob job;
    const char *arg = nullptr;
    int operands = 1, code;
    while ((code = platform::next_option(argc, argv, "m:k:b:o:j:h", longs,
                                         sizeof longs / sizeof longs[0], &arg, &operands)) != -1) {
        switch (code) {
        case 'm':
            if (strcmp(arg, "median") == 0)
                job.method = StackMethod::kMedian;
            else if (strcmp(arg, "mean") == 0)
                job.method = StackMethod::kMean;
            else if (strcmp(arg, "sigma") == 0)
                job.method = StackMethod::kSigma;
            else {
                fprintf(stderr, "levelstack: unknown method '%s' (median, mean or sigma)\n", printable(arg).c_str());
                return wrong_command_line(nullptr);
            }
            break;
        case 'k':
            // At least 1, so that the middle values are never all dropped.
            if (!parse_number(arg, &job.kappa) || !(job.kappa >= 1)) {
                fprintf(stderr, "levelstack: kappa '%s' is not a number of at least 1\n", printable(arg).c_str());
                return wrong_command_line(nullptr);
            }
            break;
        case 'b': job.bias = arg; break;
        case 'o': job.output = arg; break;
        case 'j': {
            double jobs;
            // The range is checked before the cast, so the conversion to int is exact. 2.5 is
            // refused because its floor is 2, while "1e1" passes as 10.
            if (!parse_number(arg, &jobs) || jobs < 1 || jobs > 1024 || jobs != std::floor(jobs)) {
                fprintf(stderr, "levelstack: jobs '%s' is not a whole number from 1 to 1024\n", printable(arg).c_str());
                return wrong_command_line(nullptr);
            }
            job.threads = static_cast<int>(jobs);
            break;
        }
        case kNoNormalize: job.normalize = false; break;
        case kSync: job.sync = true; break;
        case kFloat: job.float_output = true; break;
        case kFilesFrom: lists.push_back(arg); break;
        case kCfa:
            if (!cfa_parse(arg, &job.cfa)) {
                fprintf(stderr, "levelstack: unknown colour pattern '%s' (RGGB, BGGR, GRBG, GBRG or none)\n", arg);
                return wrong_command_line(nullptr);
            }
            break;
        // Answered as soon as it is met, so help needs neither an output nor any flats.
        case 'h': fputs(kUsage, stdout); return 0;
        case kVersion: printf("levelstack %s\n", LEVELKIT_VERSION); return 0;
        default: return wrong_command_line(nullptr);
        }
    }
    // Tested before any list is read, so a forgotten -o is reported without first waiting on
    // standard input.
    if (!job.output)
        return wrong_command_line("no output: -o MASTER.fit is required");
    // The flats as given, then those of the lists; a folder stands for its
    // FITS files.
    std::vector<std::string> names(argv + operands, argv + argc), flats;
    std::string why;
    for (const std::string &list : lists)
        if (!read_frame_list(list, stdin, &names, &why)) {
            fprintf(stderr, "levelstack: %s\n", printable(why.c_str()).c_str());
            return 1;
        }
    if (!add_frames(names, &flats, &why)) {
        fprintf(stderr, "levelstack: %s\n", printable(why.c_str()).c_str());
        return 1;
    }
    // c_str() points into the strings of flats, so this waits until the vector has stopped
    // growing. flats must then stay unchanged until run_stack returns.
    for (const std::string &f : flats)
        job.flats.push_back(f.c_str());
    // Counted after folders are expanded: one folder holding twelve flats is enough, though it is
    // a single operand.
    if (job.flats.size() < 2)
        return wrong_command_line("a master flat needs at least two flats");
    return run_stack(job);
}
