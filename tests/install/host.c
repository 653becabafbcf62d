/* A host program built against the installed library. */
#include <morvante.h>
#include <stdio.h>
#include <string.h>

/* The # operator takes its argument unexpanded, so TEXT on a macro name would give the name
   itself. VERSION_TEXT expands its arguments before handing them to TEXT, so 1, 2 and 3 join into
   "1.2.3". */
#define TEXT(x) #x
#define VERSION_TEXT(a, b, c) TEXT(a) "." TEXT(b) "." TEXT(c)

int main(int argc, char **argv) {
    char name[64];
    int32_t n;
    if (argc != 2) {
        fprintf(stderr, "usage: host FILE\n");
        return 2;
    }
    /* A negative n means the file did not open. */
    n = GETINFOTEXTN(argv[1], name, sizeof name, MORVANTE_INFO_INAM);
    if (n < 0) {
        fprintf(stderr, "host: cannot open %s (error %d)\n", argv[1], (int)MorvanteGetLastError());
        return 1;
    }
    /* The library loaded is the one this header describes. */
    if (strcmp(MorvanteGetVersion(), VERSION_TEXT(MORVANTE_VERSION_MAJOR, MORVANTE_VERSION_MINOR,
                                                  MORVANTE_VERSION_PATCH)) != 0) {
        fprintf(stderr, "host: library version %s\n", MorvanteGetVersion());
        return 1;
    }
    printf("INAM=%s\n", name);
    /* WEP's 1 means success here, so it maps to exit status 0. */
    return WEP(0) == 1 ? 0 : 1;
}
