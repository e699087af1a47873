/*
 * sat-host: the first steps of a point-of-sale program with its SAT.
 *
 * It asks whether the device is in operation (ConsultarSAT) and, given the
 * activation code, reads the device's operational status
 * (ConsultarStatusOperacional). Every command takes a session number that
 * the program chooses (here one from GeraNumeroSessao) and returns the
 * device's reply as fields separated by '|': the session number, the result
 * code, its message, then the command's own fields. A text without '|' is
 * an error of the library itself ("Erro ao tentar abrir a porta", a
 * timeout, ...).
 *
 * The library reads vezivevi.ini from the current directory when the
 * program starts; its [DEVICE] PORT entry says where the SAT is (AUTO: look
 * for it on the USB bus).
 *
 * Build:  cc sat_host.c $(pkg-config --cflags --libs ziduve) -o sat-host
 *    or:  cmake -S . -B build && cmake --build build   (find_package(ziduve))
 * Run:    ZIDUVE_CODIGO_ATIVACAO=<activation code> ./sat-host
 * The code comes from the environment rather than the command line, where
 * every user of the machine could read it.
 *
 * Exit status: 0 the device answered with success, 1 it answered with an
 * error code, 2 no answer (the library's error text).
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <ziduve.h>

#include "sat_reply.h"

int main(void) {
    printf("%s\n", VersaoLib());

    int status = report("ConsultarSAT", ConsultarSAT(GeraNumeroSessao()), "08000");
    if (status != 0) return status;

    const char *activation_code = getenv("ZIDUVE_CODIGO_ATIVACAO");
    if (activation_code == NULL || activation_code[0] == '\0') {
        printf("ZIDUVE_CODIGO_ATIVACAO not set: status not read\n");
        return 0;
    }
    const char *reply = ConsultarStatusOperacional(GeraNumeroSessao(), activation_code);
    status = report("ConsultarStatusOperacional", reply, "10000");
    if (status != 0) return status;

    /* A few of the status fields, by their position in the reply. */
    static const struct {
        int index;
        const char *name;
    } fields[] = {{5, "NSERIE"},    {13, "STATUS_LAN"},      {14, "NIVEL_BATERIA"},
                  {17, "DH_ATUAL"}, {26, "CERT_VENCIMENTO"}, {27, "ESTADO_OPERACAO"}};
    for (size_t i = 0; i < sizeof fields / sizeof fields[0]; ++i) {
        char value[128];
        reply_field(reply, fields[i].index, value, sizeof value);
        printf("  %-16s %s\n", fields[i].name, value);
    }
    return 0;
}
