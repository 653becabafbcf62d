/* Reads any WAVE file's samples (ADPCM decoded as they are read) and writes
   them as a new ADPCM file with a title: retitle IN OUT TITLE */
#include <morvante.h>
#include <stdio.h>

int main(int argc, char **argv) {
    MorvanteReader *r;
    MorvanteReaderInfo info = {sizeof info};
    MorvanteWriteFormat format;
    MorvanteWriter *w;
    int16_t frames[4096 * 2];
    int64_t n;
    if (argc != 4 || MorvanteReaderOpen(argv[1], &r) || MorvanteReaderGetInfo(r, &info)) return 1;
    MorvanteWriteFormatInit(&format);
    format.nSamplesPerSec = info.nSamplesPerSec;
    format.nChannels = info.nChannels;
    if (MorvanteWriterOpen(argv[2], &format, &w)) return 1;
    MorvanteWriterSetInfo(w, "INAM", argv[3]);
    while ((n = MorvanteReaderRead(r, frames, 4096)) > 0)
        MorvanteWriterWrite(w, frames, (uint32_t)n);
    MorvanteReaderClose(r);
    if (n < 0 || MorvanteWriterClose(w, NULL, NULL)) {
        fprintf(stderr, "retitle: %s\n", MorvanteGetErrorReason());
        return 1;
    }
    return 0;
}
