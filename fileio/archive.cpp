// Frame archive: not built yet.
#include <cstdlib>

#include "fileio/fileio.h"
#include "util/util.h"

Image *ArchiveLoadNextImage(FILE *, int *status, int)
{
    Print("Frame archives cannot be read yet\n");
    *status = -1;
    return nullptr;
}

void ExtractArchive(const char *, const char *)
{
    Print("Frame archives cannot be read yet\n");
    exit(1);
}
