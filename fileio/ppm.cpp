// PPM and PGM: the text headers only; pixel data is neither read nor written.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fileio/fileio.h"
#include "fileio/internal.h"
#include "util/printable.h"
#include "util/util.h"

namespace {

constexpr int kMaxToken = 31;  // longer tokens keep their first 31 characters
// The four header fields with any comments between them: far more than a
// real header takes, and an endless stream without blanks ends here.
constexpr long kMaxHeader = 65536;

bool is_blank(int c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

}  // namespace

int load_ppm_header(FILE *f, Image *img)
{
    PpmInfo *pi = static_cast<PpmInfo *>(ZeroMalloc(sizeof(PpmInfo)));
    pi->magic[0] = '\0';
    pi->maxval = -1;
    img->width = -1;
    img->height = -1;

    char token[kMaxToken + 1];
    int len = 0;
    bool in_comment = false;
    long taken = 0;
    for (int c; (c = fgetc(f)) != EOF;) {
        if (++taken > kMaxHeader) {
            Print("load_ppm_header: header longer than %ld bytes\n", kMaxHeader);
            free(pi);
            return 0;
        }
        if (in_comment) {
            // The line end closes the comment but not the token it split.
            in_comment = c != '\r' && c != '\n';
            continue;
        }
        if (c == '#') {
            in_comment = true;
            continue;
        }
        if (!is_blank(c)) {
            if (len < kMaxToken)
                token[len++] = static_cast<char>(c);
            continue;
        }
        if (len == 0)
            continue;
        token[len] = '\0';
        len = 0;

        if (pi->magic[0] == '\0') {
            // token[1] is the terminator of a one-character token.
            pi->magic[0] = token[0];
            pi->magic[1] = token[1];
            pi->magic[2] = '\0';
            if (strcmp(pi->magic, "P3") != 0 && strcmp(pi->magic, "P6") != 0) {
                Print("load_ppm_header: Unsupported format '%s'\n", printable(token).c_str());
                free(pi);
                return 0;
            }
        } else if (img->width < 0) {
            img->width = atoi_pinned(token);
        } else if (img->height < 0) {
            img->height = atoi_pinned(token);
        } else if (pi->maxval < 0) {
            // The fourth token ends the header whatever its value.
            pi->maxval = atoi_pinned(token);
            img->info = pi;
            return 1;
        }
    }
    // The file ended before the header did: fields not read stay -1 and
    // the info block is dropped.
    free(pi);
    return 1;
}

int load_ppm_data(FILE *, Image *)
{
    Print("Not Implemented\n");
    return 0;
}

int write_ppm_header(FILE *f, Image *img)
{
    fprintf(f, "P6\n%d %d\n255\n", img->width, img->height);
    // No pixel writer follows, so the save is reported as failed.
    return 0;
}

int write_pgm_header(FILE *f, Image *img)
{
    if (img->depth == 8)
        fprintf(f, "P5\n%d %d\n255\n", img->width, img->height);
    else if (img->depth == 16)
        fprintf(f, "P5\n%d %d\n65535\n", img->width, img->height);
    return 0;
}

int write_ppm_data(FILE *, Image *)
{
    Print("Not Implemented\n");
    return 0;
}
