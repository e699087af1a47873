// What the tool writes on standard output, and the exit status that
// follows from it.
#include "cli.h"
#include "console.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

namespace ziduve::cli {

bool write_output(std::string text) {
    if (text.empty() || text.back() != '\n') text += '\n';
    errno = 0;
    const bool ok = write_standard_output(text);
    if (ok) return true;
    const int err = errno;
    std::clearerr(stdout);
    std::cerr << "ziduve: a resposta não pôde ser escrita na saída padrão"
              << (err != 0 ? std::string(": ") + std::strerror(err) : std::string()) << "\n";
    return false;
}

int show_reply(std::string_view command, const std::string &reply, Output output, bool salvar,
               const std::function<int()> &save) {
    int status = exit_status_for_reply(reply.c_str());
    // A reply that did not reach standard output is lost to the caller (a
    // sale's key and QR code): success cannot be reported then. Its
    // documents are still saved.
    const bool shown = write_output(output == Output::Json     ? reply_json(command, reply.c_str())
                                    : output == Output::Fields ? format_fields(command, reply)
                                                               : reply);
    if (status == EXIT_SUCESSO && salvar) status = save();
    else if (status != EXIT_SUCESSO && salvar) std::cerr << "ziduve: o comando não teve sucesso; nada foi salvo\n";
    if (!shown && status == EXIT_SUCESSO) status = EXIT_ERRO_ARQUIVO;
    return status;
}

}  // namespace ziduve::cli
