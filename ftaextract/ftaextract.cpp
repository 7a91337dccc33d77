// ftaextract: unpacks a frame archive into a directory of image files.
#include <cstdio>

#include "fileio/fileio.h"
#include "fileio/internal.h"
#include "util/command_line.h"

namespace {

const char kHelp[] =
    "Usage: ftaextract archive.fta outdir\n"
    "Unpacks the frame archive archive.fta into the directory outdir (made when\n"
    "missing), each entry in the format its name's extension gives.\n"
    "      --help       print this help and exit\n"
    "      --version    print the version and exit\n"
    "A file named --help or --version is given as ./--help.\n";

}  // namespace

int main(int argc, char **argv)
{
    if (print_help_or_version(argc, argv, "ftaextract", kHelp))
        return 0;
    if (argc != 3) {
        printf("Usage: ftaextract archive.fta outdir\n");
        return 1;
    }
    // A damaged archive ends the process inside with its own message; an
    // entry that could not be written has printed why.
    int entries = 0;
    int failed = ExtractArchiveCounted(argv[1], argv[2], &entries);
    if (failed > 0) {
        printf("%d of %d entries could not be written\n", failed, entries);
        return 1;
    }
    return 0;
}
