// ftaextract: unpacks a frame archive into a directory of image files.
#include <cstdio>

#include "fileio/fileio.h"

int main(int argc, char **argv)
{
    if (argc != 3) {
        printf("Usage: ftaextract archive.fta outdir\n");
        return 1;
    }
    // Every failure inside ends the process with its own message.
    ExtractArchive(argv[1], argv[2]);
    return 0;
}
