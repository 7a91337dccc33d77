/* The public headers compile as C99 and link from C: the interface that
   programs outside this repository use. */
#include "globals/globals.h"
#include "util/util.h"
#include "fileio/fileio.h"
#include "fileio/cfa.h"
#include "fileio/frame.h"

int main(void)
{
    Image *img = CreateImage();
    int ok = img != NULL && img->type == 0 && White == 255 && HistoProtect == 1 &&
             InputHistoStretch == -1 && CurrentFile == NULL;
    ok = ok && DestroyImage(img) == 1;
    ok = ok && cfa_channel(CFA_RGGB, 1, 1) == CFA_BLUE;
    FrameOptions options;
    frame_default_options(&options);
    ok = ok && options.size == sizeof options && frame_sample_bytes(FRAME_F32) == 4;
    ok = ok && Print("%s\n", TypeName(IMAGE_FITS)) == 1;
    return ok ? 0 : 1;
}
