// PPM and PGM headers: not built yet.
#include "fileio/fileio.h"
#include "util/util.h"

static int not_yet(const char *what)
{
    Print("PPM images cannot be %s yet\n", what);
    return 0;
}

int load_ppm_header(FILE *, Image *) { return not_yet("loaded"); }
int load_ppm_data(FILE *, Image *) { return not_yet("loaded"); }
int write_ppm_header(FILE *, Image *) { return not_yet("saved"); }
int write_pgm_header(FILE *, Image *) { return not_yet("saved"); }
int write_ppm_data(FILE *, Image *) { return not_yet("saved"); }
