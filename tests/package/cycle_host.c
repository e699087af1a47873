/*
 * A shop's whole cycle through ziduve.dll, as a Windows point-of-sale
 * program runs it: query, activation, a sale, the cancellation of that sale
 * (its key taken from the sale's reply), the operational status and a log
 * extraction. It first prints the DLL's version resource as Windows reads
 * it (GetFileVersionInfo, what Explorer and installers show).
 *
 * Usage: cycle-host CNPJ CUF SALE.xml CANCELLATION.xml
 *   the activation code in ZIDUVE_CODIGO_ATIVACAO; CANCELLATION.xml's
 *   chCanc="..." is replaced by the sale's key.
 * Prints one line per command, "Command: code field"; exits 0 when every
 * command gave its success code, 1 at the first that did not.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

#include <ziduve.h>

#include "sat_reply.h" /* the example host's */

static char *read_file(const char *path) {
    FILE *file = fopen(path, "rb");
    if (file == NULL) return NULL;
    fseek(file, 0, SEEK_END);
    long size = ftell(file);
    fseek(file, 0, SEEK_SET);
    char *text = malloc((size_t)size + 1);
    if (text != NULL && fread(text, 1, (size_t)size, file) != (size_t)size) {
        free(text);
        text = NULL;
    }
    if (text != NULL) text[size] = '\0';
    fclose(file);
    return text;
}

/* One string of the version resource's pt-BR Unicode table, in UTF-8. */
static void version_string(const void *info, const char *name) {
    wchar_t query[64];
    swprintf(query, 64, L"\\StringFileInfo\\041604B0\\%hs", name);
    wchar_t *value = NULL;
    UINT length = 0;
    char text[256] = "(absent)";
    if (VerQueryValueW(info, query, (void **)&value, &length) && length > 0)
        WideCharToMultiByte(CP_UTF8, 0, value, -1, text, sizeof text, NULL, NULL);
    printf("%s: %s\n", name, text);
}

static int print_version_resource(void) {
    wchar_t path[MAX_PATH];
    if (GetModuleFileNameW(GetModuleHandleW(L"ziduve.dll"), path, MAX_PATH) == 0) return 0;
    DWORD handle = 0, size = GetFileVersionInfoSizeW(path, &handle);
    void *info = size > 0 ? malloc(size) : NULL;
    if (info == NULL || !GetFileVersionInfoW(path, 0, size, info)) {
        printf("version resource: absent\n");
        free(info);
        return 0;
    }
    VS_FIXEDFILEINFO *fixed = NULL;
    UINT length = 0;
    if (VerQueryValueW(info, L"\\", (void **)&fixed, &length) && fixed != NULL)
        printf("fixed: file %u.%u.%u.%u product %u.%u.%u.%u\n", (unsigned)HIWORD(fixed->dwFileVersionMS),
               (unsigned)LOWORD(fixed->dwFileVersionMS), (unsigned)HIWORD(fixed->dwFileVersionLS),
               (unsigned)LOWORD(fixed->dwFileVersionLS), (unsigned)HIWORD(fixed->dwProductVersionMS),
               (unsigned)LOWORD(fixed->dwProductVersionMS), (unsigned)HIWORD(fixed->dwProductVersionLS),
               (unsigned)LOWORD(fixed->dwProductVersionLS));
    const char *names[] = {"FileVersion", "ProductVersion", "FileDescription", "LegalCopyright", "OriginalFilename"};
    for (size_t i = 0; i < sizeof names / sizeof names[0]; ++i) version_string(info, names[i]);
    free(info);
    return 1;
}

int main(int argc, char **argv) {
    if (argc != 5) {
        fprintf(stderr, "usage: cycle-host CNPJ CUF SALE.xml CANCELLATION.xml\n");
        return 2;
    }
    const char *code = getenv("ZIDUVE_CODIGO_ATIVACAO");
    char *sale = read_file(argv[3]);
    char *cancellation = read_file(argv[4]);
    if (code == NULL || sale == NULL || cancellation == NULL) {
        fprintf(stderr, "cycle-host: ZIDUVE_CODIGO_ATIVACAO or a document is missing\n");
        return 2;
    }
    printf("%s\n", VersaoLib());
    if (!print_version_resource()) return 1;

    if (report("ConsultarSAT", ConsultarSAT(GeraNumeroSessao()), "08000") != 0) return 1;
    if (report("AtivarSAT", AtivarSAT(GeraNumeroSessao(), 1, code, argv[1], atoi(argv[2])), "04000") != 0) return 1;

    const char *reply = EnviarDadosVenda(GeraNumeroSessao(), code, sale);
    if (report("EnviarDadosVenda", reply, "06000") != 0) return 1;
    char key[64];
    reply_field(reply, 8, key, sizeof key);
    const char *document = Base64ToAscii();
    printf("chave: %s\nCF-e: %s\n", key, document != NULL && strstr(document, "<CFe") != NULL ? "<CFe ...>" : "(none)");

    /* The cancellation names the sale: chCanc="CFe<key>". */
    char *attribute = strstr(cancellation, "chCanc=\"");
    char *end = attribute != NULL ? strchr(attribute + 8, '"') : NULL;
    if (end == NULL) {
        fprintf(stderr, "cycle-host: no chCanc=\"...\" in %s\n", argv[4]);
        return 2;
    }
    size_t request_size = strlen(cancellation) + sizeof key + 8;
    char *request = malloc(request_size);
    snprintf(request, request_size, "%.*schCanc=\"%s%s%s", (int)(attribute - cancellation), cancellation,
             strncmp(key, "CFe", 3) == 0 ? "" : "CFe", key, end);
    char chave[68];
    snprintf(chave, sizeof chave, "%s%s", strncmp(key, "CFe", 3) == 0 ? "" : "CFe", key);
    if (report("CancelarUltimaVenda", CancelarUltimaVenda(GeraNumeroSessao(), code, chave, request), "07000") != 0)
        return 1;

    if (report("ConsultarStatusOperacional", ConsultarStatusOperacional(GeraNumeroSessao(), code), "10000") != 0)
        return 1;
    if (report("ExtrairLogs", ExtrairLogs(GeraNumeroSessao(), code), "15000") != 0) return 1;
    free(request);
    free(sale);
    free(cancellation);
    return 0;
}
