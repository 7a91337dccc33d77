/* Process-wide settings of the image library, with compiled-in defaults. */
#ifndef LEVELKIT_GLOBALS_H
#define LEVELKIT_GLOBALS_H

#ifdef __cplusplus
extern "C" {
#endif

extern const char *CurrentFile;   /* NULL: no line prefix */
extern int White;                 /* 255 */
extern int InputHistoStretch;     /* -1 */
extern int doInvertImage;         /* 0 */
extern int HistoStretch;          /* 0 */
extern int HistoProtect;          /* 1 */
extern int ThreshHold;            /* 30 */
extern int Sub_x, Sub_y;          /* 0, 0 */
extern int cur_Sub_x, cur_Sub_y;  /* 0, 0 */
extern int NoSave;                /* 0 */
extern int AllowOverwrite;        /* 0 */

#ifdef __cplusplus
}
#endif

#endif
