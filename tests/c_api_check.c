/* The public headers compile as C99 and link from C: the interface that
   programs outside this repository use. */
#include "globals/globals.h"
#include "util/util.h"
#include "fileio/fileio.h"
#include "fileio/cfa.h"
#include "fileio/frame.h"
#include "calib/calib.h"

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
    {
        /* The calibration core from C: 2 x 1 pixels, a dark of 10, k = 0.5. */
        unsigned short frame[2] = {100, 7}, dark[2] = {10, 10}, out[2];
        CalibMasters m = {2, 1, {CALIB_NONE, NULL, 0, 0}, {CALIB_UINT16, NULL, 2, 1}, NULL};
        CalibParams p = {0.5, 0.0, CALIB_UINT16};
        CalibPlane f = {CALIB_UINT16, NULL, 2, 1};
        CalibPattern pat;
        m.dark.data = dark;
        f.data = frame;
        ok = ok && calib_frame(&m, &p, &f, out, NULL, NULL, 0) == 1 && out[0] == 95 && out[1] == 2;
        ok = ok && calib_pattern_from_cfa(CFA_RGGB, 4, 0, &pat) == 1 && pat.channel[3] == CFA_BLUE;
    }
    ok = ok && Print("%s\n", TypeName(IMAGE_FITS)) == 1;
    return ok ? 0 : 1;
}
