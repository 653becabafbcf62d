/* Converts a PCM WAVE file into 4-bit ADPCM and prints the result's title. */
#include <morvante.h>
#include <stdio.h>

int main(int argc, char **argv) {
    MorvanteEncodeOptions opt;
    char title[256];
    if (argc != 3) {
        fprintf(stderr, "usage: convert IN.wav OUT.wav\n");
        return 2;
    }
    MorvanteEncodeOptionsInit(&opt); /* the choices the morvante tool makes */
    if (MorvanteEncodeFile(argv[1], argv[2], &opt) != MORVANTE_ERR_NONE) {
        fprintf(stderr, "%s: %s\n", argv[1], MorvanteGetErrorText());
        return 1;
    }
    GETINFOTEXTN(argv[2], title, sizeof title, MORVANTE_INFO_INAM);
    printf("%s: \"%s\"\n", argv[2], title);
    return 0;
}
