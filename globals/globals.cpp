/*
 * Gives each process-wide setting its single definition and the value it starts with.
 */
#include "globals/globals.h"

const char *CurrentFile = nullptr;
int White = 255;
int InputHistoStretch = -1;
int doInvertImage = 0;
int HistoStretch = 0;
int HistoProtect = 1;
int ThreshHold = 30;
int Sub_x = 0, Sub_y = 0;
int cur_Sub_x = 0, cur_Sub_y = 0;
int NoSave = 0;
int AllowOverwrite = 0;
