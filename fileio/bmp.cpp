// BMP reader and writer: not built yet.
#include "fileio/fileio.h"
#include "util/util.h"

static int not_yet(const char *what)
{
    Print("BMP images cannot be %s yet\n", what);
    return 0;
}

int load_bmp_header(FILE *, Image *) { return not_yet("loaded"); }
int load_bmp_data(FILE *, Image *) { return not_yet("loaded"); }
int write_bmp_header(FILE *, Image *) { return not_yet("saved"); }
int write_bmp_data(FILE *, Image *) { return not_yet("saved"); }
