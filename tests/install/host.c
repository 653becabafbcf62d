/* A host program built against the installed library. */
#include <morvante.h>
#include <stdio.h>

int main(int argc, char **argv) {
    char name[64];
    int32_t n;
    if (argc != 2) {
        fprintf(stderr, "usage: host FILE\n");
        return 2;
    }
    n = GETINFOTEXTN(argv[1], name, sizeof name, MORVANTE_INFO_INAM);
    if (n < 0) {
        fprintf(stderr, "host: cannot open %s (error %d)\n", argv[1], (int)MorvanteGetLastError());
        return 1;
    }
    printf("INAM=%s\n", name);
    return WEP(0) == 1 ? 0 : 1;
}
