/*
 * Compiles the header as C and takes one two-sample file through open, append and close.
 */
#include "abffio.h"

int abffio_c99_check(const char *path) {
    ABFFileHeader h;
    int file = 0, error = 0;
    short rows[2] = {1, 2};
    ABFH_Initialize(&h);
    if (!ABF_WriteOpen(path, &file, 0, &h, &error))
        return error;
    ABF_MultiplexWrite(file, &h, ABF_APPEND, rows, 0, 2, &error);
    return ABF_Close(file, &error);
}
