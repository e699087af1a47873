/* A host written in C: it loads the library at start (no vezivevi.ini
 * here, so the built-in settings apply) and calls exports that need no
 * device. */
#include <stdio.h>
#include <string.h>

/* ziduve.h alone: it brings the version macros with it. */
#include "ziduve.h"

static int checks;
static int failures;

static void expect(int ok, const char *what) {
    ++checks;
    if (!ok) {
        fprintf(stderr, "FAILED: %s\n", what);
        ++failures;
    }
}

int main(void) {
    const char *version = VersaoLib();
    int session = GeraNumeroSessao();

    expect(version == VersaoLib(), "VersaoLib returns one text");
    expect(strcmp(version, "ORVAK ZID UVE Versão: " ZIDUVE_VERSION) == 0, "VersaoLib text");
    {
        char numbers[32];
        snprintf(numbers, sizeof numbers, "%d.%d.%d", ZIDUVE_VERSION_MAJOR, ZIDUVE_VERSION_MINOR, ZIDUVE_VERSION_PATCH);
        expect(strcmp(numbers, ZIDUVE_VERSION) == 0, "ZIDUVE_VERSION_MAJOR/MINOR/PATCH spell ZIDUVE_VERSION");
    }
    expect(session >= 0 && session < 1000000, "GeraNumeroSessao range");
    expect(strcmp(Base64ToAscii(), "") == 0, "Base64ToAscii empty after load");
    expect(strcmp(GetPortaSAT(), "Nenhuma porta configurada.\n") == 0, "GetPortaSAT with no port");
    expect(SetPortaSAT("ttyACM0") == -1, "SetPortaSAT refused unless PORT = API");
    expect(ConsultarStatusOperacional(1, NULL) == NULL, "a NULL activation code is refused");
    printf("%d passed, %d failed\n", checks - failures, failures);
    return failures != 0;
}
