// ftaextract: unpacks a frame archive into a directory of image files.
#include <cstdio>

#include "fileio/fileio.h"
#include "fileio/internal.h"

int main(int argc, char **argv)
{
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
