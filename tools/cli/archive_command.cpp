/*
 * Defines the arquivo subcommands and carries out the one chosen. The constructor binds each
 * option to a member of ArchiveCommand, CLI11 fills those members when it parses the line, and
 * run() then looks for the parsed subcommand and passes the members on. Reading, checking and
 * writing documents is left to the archive functions; the code here checks arguments, words the
 * results in Portuguese and turns them into an exit status. Mistakes in usage leave as UsageError,
 * while a runtime_error from writing a manifest or a zip becomes a message on standard error and
 * status 1.
 */
#include "archive_command.h"

#include <ctime>
#include <iostream>
#include <nlohmann/json.hpp>

#include "cfe_export.h"
#include "cfe_import.h"
#include "cfe_layout.h"
#include "cfe_report.h"
#include "cfe_verify.h"
#include "cli.h"
#include "files_platform.h"
#include "zip_file.h"

namespace ziduve::cli {

namespace fs = std::filesystem;
namespace arq = ziduve::archive;

namespace {

// The words go out as "tipo" in the JSON result, so changing one changes the output format for the
// scripts that read it. The switch has no default, which lets the compiler warn when a new
// ProblemKind has no word here.
const char *kind_name(arq::ProblemKind kind) {
    switch (kind) {
    case arq::ProblemKind::Unreadable: return "ilegivel";
    case arq::ProblemKind::MalformedXml: return "xml";
    case arq::ProblemKind::BadSignature: return "assinatura";
    case arq::ProblemKind::UntrustedChain: return "cadeia";
    case arq::ProblemKind::BadKey: return "chave";
    case arq::ProblemKind::WrongName: return "nome";
    case arq::ProblemKind::Gap: return "lacuna";
    case arq::ProblemKind::Repeated: return "repetido";
    case arq::ProblemKind::CancellationAlone: return "cancelamento-sem-venda";
    case arq::ProblemKind::CancelledTwice: return "cancelado-duas-vezes";
    case arq::ProblemKind::ManifestChanged: return "manifesto-alterado";
    case arq::ProblemKind::ManifestAdded: return "manifesto-acrescentado";
    case arq::ProblemKind::ManifestRemoved: return "manifesto-removido";
    }
    // Reached only by a value outside the cases above.
    return "?";
}

// Words how far the check went, so that a good result is not taken for more than it is. One of
// three texts is chosen: signatures not checkable here, chain checked up to the --ac authorities,
// or only each signature against its own document's certificate. The manifest note follows in all
// three cases.
std::string scope_note(const arq::VerifyReport &r) {
    std::string out = !r.signatures_checkable
                          ? "assinaturas não verificadas neste sistema" +
                                (r.unchecked_signatures.empty()
                                     ? std::string()
                                     : " (" + std::to_string(r.unchecked_signatures.size()) + " documento(s))") +
                                ": conferidos o XML, a chave contra o conteúdo, o nome e a pasta de cada documento e "
                                "as séries por SAT; confira as assinaturas com `ziduve arquivo verificar` no Linux"
                      : r.chain_checked ? "assinaturas e cadeia dos certificados até as AC de --ac verificadas"
                                        : "só a integridade foi verificada (assinatura contra o certificado do próprio "
                                          "documento); com --ac ARQUIVO a cadeia do certificado também é conferida";
    out += r.manifest_found ? "; manifesto SHA256SUMS comparado"
                            : "; sem manifesto SHA256SUMS (grave-o com: ziduve arquivo manifesto)";
    return out;
}

// The exit status of a check: problems first; then signatures this system
// could not check.
int verify_status(const arq::VerifyReport &r) {
    // The order matters: a report that is not sound gives 1 even when signatures went unchecked,
    // and 4 is left for the case where the missing signature check is all that keeps the result
    // from 0.
    return !r.sound() ? 1 : r.signatures_checked() ? 0 : EXIT_ASSINATURAS_NAO_VERIFICADAS;
}

// Local time to the minute, as in "2024-03-15 14:05", for the report page. The buffer must have
// room for the text and its NUL, here 17 bytes, or strftime leaves it undefined.
std::string now_text() {
    const std::tm local = files::local_time(std::time(nullptr));
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local);
    return text;
}

void require_folder(const std::string &folder) {
    // With an error_code, is_directory() does not throw for a missing or unreachable path; it
    // counts as no folder.
    std::error_code ec;
    if (!fs::is_directory(files::path_from_utf8(folder), ec))
        throw UsageError("--arquivo: " + folder + " não é uma pasta");
}

// Shared by verificar and relatorio. A runtime_error from verify() becomes a UsageError, so both
// commands present it as a mistake in the input and not as a problem found in the archive.
arq::VerifyReport checked(const std::string &folder, const std::string &anchors) {
    require_folder(folder);
    arq::VerifyOptions options;
    options.trust_anchors = files::path_from_utf8(anchors);
    try {
        return arq::verify(files::path_from_utf8(folder), options);
    } catch (const std::runtime_error &e) {
        throw UsageError(e.what());
    }
}

// Builds the whole result before writing it, as one JSON object or as text lines closed by a
// summary. A failed write gives 3 in place of the check's own status, since the reader did not get
// the full result.
int verify_command(const std::string &folder, const std::string &anchors, bool json) {
    const arq::VerifyReport r = checked(folder, anchors);
    if (json) {
        nlohmann::ordered_json out;
        out["pasta"] = folder;
        out["documentos"] = r.documents;
        // True exactly when verify_status() gives 0: a sound report with unchecked signatures is
        // false here too.
        out["completo_e_integro"] = r.sound() && r.signatures_checked();
        out["cadeia_verificada"] = r.chain_checked;
        out["assinaturas_verificadas"] = r.signatures_checked();
        out["assinaturas_nao_verificadas"] = r.unchecked_signatures;
        out["manifesto"] = r.manifest_found;
        out["problemas"] = nlohmann::json::array();
        for (const arq::Problem &p : r.problems) {
            nlohmann::ordered_json j;
            j["tipo"] = kind_name(p.kind);
            j["arquivo"] = p.path;
            j["chave"] = p.key;
            j["nserieSAT"] = p.serial;
            j["nCFe"] = p.number;
            // Present for gaps only, which cover a range of numbers, so a reader of the JSON must
            // test for the field.
            if (p.kind == arq::ProblemKind::Gap) j["ate_nCFe"] = p.last;
            j["texto"] = p.text;
            out["problemas"].push_back(j);
        }
        out["sats"] = nlohmann::json::array();
        for (const arq::DeviceSummary &d : r.devices)
            out["sats"].push_back({{"nserieSAT", d.serial},
                                   {"primeiro_nCFe", d.lowest},
                                   {"ultimo_nCFe", d.highest},
                                   {"vendas", d.sales},
                                   {"cancelamentos", d.cancellations}});
        if (!write_output(out.dump(2) + "\n")) return EXIT_ERRO_ARQUIVO;
        return verify_status(r);
    }
    std::string text;
    for (const arq::Problem &p : r.problems) text += p.text + "\n";
    for (const std::string &line : r.unchecked_signatures) text += line + "\n";
    for (const arq::DeviceSummary &d : r.devices) {
        char line[160];
        // Numbers are padded to six digits, so 42 prints as 000042. snprintf cuts a line that
        // would pass 159 characters instead of overrunning the buffer.
        std::snprintf(line, sizeof line, "SAT %s: nCFe %06ld a %06ld, %zu venda(s), %zu cancelamento(s)\n",
                      d.serial.c_str(), d.lowest, d.highest, d.sales, d.cancellations);
        text += line;
    }
    // The first word mirrors the exit status: ERRO for 1, OK for 0, AVISO for 4.
    text += (!r.sound()               ? "ERRO: " + std::to_string(r.problems.size()) + " problema(s), "
             : r.signatures_checked() ? std::string("OK: arquivo completo e íntegro, ")
                                      : std::string("AVISO: nenhum problema nas verificações feitas, mas as "
                                                    "assinaturas não foram verificadas; ")) +
            std::to_string(r.documents) + " documento(s) em " + folder + "; " + scope_note(r) + "\n";
    if (!write_output(text)) return EXIT_ERRO_ARQUIVO;
    return verify_status(r);
}

// Unlike the other subcommands, importar creates the archive folder when it is missing.
int import_command(const std::vector<std::string> &origins, const std::string &folder) {
    std::error_code ec;
    // The error is not looked at because require_folder() then refuses a folder that could not be
    // made.
    fs::create_directories(files::path_from_utf8(folder), ec);
    require_folder(folder);
    std::vector<fs::path> paths;
    for (const std::string &origin : origins) paths.push_back(files::path_from_utf8(origin));
    const arq::ImportReport r = arq::import_documents(paths, files::path_from_utf8(folder));
    std::string text;
    for (const std::string &c : r.conflicts) text += "conflito: " + c + "\n";
    for (const std::string &n : r.not_cfe) text += "não é CF-e: " + n + "\n";
    // Errors go straight to standard error while the other lists wait in text, so redirected
    // output holds the results and only the count of errors.
    for (const std::string &e : r.errors) std::cerr << "ziduve: " << e << "\n";
    text += std::to_string(r.imported) + " importado(s), " + std::to_string(r.already_present) + " já no arquivo, " +
            std::to_string(r.conflicts.size()) +
            " conflito(s) (a mesma chave com outro "
            "conteúdo: os dois guardados), " +
            std::to_string(r.not_cfe.size()) + " arquivo(s) que não são CF-e, " + std::to_string(r.errors.size()) +
            " erro(s)\n";
    if (!r.conflicts.empty())
        text +=
            "Compare cada conflito com o original (o mesmo nome sem .conflito-...): o documento que o SAT "
            "emitiu é o que a verificação aceita; remova o outro.\n";
    if (!write_output(text)) return EXIT_ERRO_ARQUIVO;
    // Only conflicts and errors fail the import: ten files already present and three that are no
    // CF-e still give 0.
    return r.conflicts.empty() && r.errors.empty() ? 0 : 1;
}

}  // namespace

// CLI11 keeps references to the bound members, so this object must stay at the same address until
// the line is parsed. The subcommand pointers belong to app, which must still exist when chosen()
// or run() is called.
ArchiveCommand::ArchiveCommand(CLI::App &app) {
    command_ = app.add_subcommand("arquivo",
                                  "o arquivo de CF-e numa pasta (sem SAT): importar, verificar, "
                                  "manifesto, exportar, relatorio");
    command_->group("Comandos");
    command_->footer(
        "A pasta segue o leiaute PASTA/AAAA/MM/CFe<chave>.xml e CFeCanc<chave>.xml, o mesmo do "
        "ziduve-hub.\nNenhum destes comandos carrega a biblioteca nem fala com o SAT.\n"
        "Código de saída de verificar e relatorio: 0 completo e íntegro, 1 problemas encontrados, 2 uso;\n"
        "4 no ziduve.exe para Windows, que não verifica as assinaturas, quando nada mais está errado.");
    command_->get_help_ptr()->group("Opções");
    // All five subcommands store the folder in folder_, so run() reads it the same way whichever
    // was chosen.
    auto folder = [this](CLI::App *c) {
        c->get_help_ptr()->group("Opções");
        c->add_option("--arquivo", folder_, "(obrigatória) a pasta do arquivo de CF-e")
            ->option_text("PASTA")
            ->required();
    };
    import_ = command_->add_subcommand(
        "importar",
        "copia para o arquivo os CF-e (vendas e cancelamentos) de pastas (com subpastas) e de arquivos zip");
    // At least one origin; -1 sets no upper bound.
    import_->add_option("ORIGEM", origins_, "pastas, arquivos zip ou arquivos XML")->required()->expected(1, -1);
    folder(import_);
    verify_ = command_->add_subcommand(
        "verificar",
        "confere cada documento (XML, assinatura, chave, nome), as séries por SAT (lacunas, "
        "repetidos, cancelamentos) e o manifesto; sai com 0 só quando completo e íntegro");
    folder(verify_);
    verify_->add_flag("--json", json_, "o resultado como um objeto JSON");
    verify_
        ->add_option("--ac", trust_anchors_,
                     "certificados (PEM) das autoridades certificadoras: confere também a cadeia do certificado "
                     "de cada documento")
        ->option_text("ARQUIVO");
    manifest_ = command_->add_subcommand(
        "manifesto", "grava PASTA/SHA256SUMS (confira com: cd PASTA && sha256sum -c SHA256SUMS); verifique antes");
    folder(manifest_);
    export_ = command_->add_subcommand("exportar",
                                       "grava num zip os documentos emitidos num período, com um índice CSV");
    folder(export_);
    export_->add_option("--de", from_, "(obrigatória) primeiro dia")->option_text("AAAA-MM-DD")->required();
    export_->add_option("--ate", to_, "(obrigatória) último dia")->option_text("AAAA-MM-DD")->required();
    // Shares output_ with the --saida of relatorio: here it names a zip, there an HTML page.
    export_->add_option("--saida", output_, "(obrigatória) o zip a gravar")->option_text("ARQUIVO.zip")->required();
    report_ = command_->add_subcommand("relatorio",
                                       "grava uma página HTML com vendas, cancelamentos, valores e "
                                       "problemas por mês e por SAT");
    folder(report_);
    report_->add_option("--saida", output_, "(obrigatória) a página a gravar")->option_text("ARQUIVO.html")->required();
    report_->add_option("--ac", trust_anchors_, "como em verificar")->option_text("ARQUIVO");
}

// Asks the subcommands first, so a line naming verificar gives "arquivo verificar". The bare name
// is left for a line that has arquivo and no subcommand.
std::string ArchiveCommand::chosen() const {
    for (CLI::App *c : {import_, verify_, manifest_, export_, report_})
        if (c->parsed()) return "arquivo " + c->get_name();
    return command_->parsed() ? "arquivo" : "";
}

// Takes the first parsed subcommand in the order tested below. The line must have been parsed
// already, since both the choice and the members come from that.
int ArchiveCommand::run(bool through_hub) const {
    if (through_hub) throw UsageError("arquivo trabalha numa pasta desta máquina; --hub não vale aqui");
    if (import_->parsed()) return import_command(origins_, folder_);
    if (verify_->parsed()) return verify_command(folder_, trust_anchors_, json_);
    // No check is run in this branch, so status 0 says that the manifest was written and not that
    // the documents passed verification.
    if (manifest_->parsed()) {
        require_folder(folder_);
        try {
            const std::size_t count = arq::write_manifest(files::path_from_utf8(folder_));
            std::cout << "manifesto " << files::path_text(files::path_from_utf8(folder_) / arq::MANIFEST_NAME)
                      << " gravado com " << count << " arquivo(s)\n";
        } catch (const std::runtime_error &e) {
            std::cerr << "ziduve: " << e.what() << "\n";
            return 1;
        }
        return 0;
    }
    if (export_->parsed()) {
        // Tested before the folder and the dates, because no change to those arguments would make
        // the command work on such a build.
        if (!arq::zips_supported())
            throw UsageError(
                "exportar grava um zip, e o ziduve.exe para Windows não grava zips: rode `ziduve arquivo exportar` "
                "no Linux, ou copie as pastas AAAA\\MM do período (e o relatório de `ziduve arquivo relatorio`) "
                "para o contador");
        require_folder(folder_);
        // Dates written AAAA-MM-DD sort as text in calendar order, so "2024-02-10" comes after
        // "2024-02-09" with no conversion. That holds only once both have passed the format check,
        // hence the order of the tests. Equal dates are accepted.
        if (!arq::is_export_date(from_) || !arq::is_export_date(to_) || from_ > to_)
            throw UsageError("--de e --ate devem ser datas AAAA-MM-DD, --de antes de --ate");
        try {
            const std::size_t count = arq::export_documents(files::path_from_utf8(folder_), from_, to_,
                                                            files::path_from_utf8(output_));
            std::cout << count << " documento(s) de " << from_ << " a " << to_ << " em " << output_ << "\n";
        } catch (const std::runtime_error &e) {
            std::cerr << "ziduve: " << e.what() << "\n";
            return 1;
        }
        return 0;
    }
    if (report_->parsed()) {
        // The page is written whatever problems the check reports; they show in the count printed
        // below and in the exit status.
        const arq::VerifyReport r = checked(folder_, trust_anchors_);
        try {
            // The page is given the full path, so it does not depend on the directory the command
            // was run from.
            arq::write_file_atomically(files::path_from_utf8(output_),
                                       arq::report_page(fs::absolute(files::path_from_utf8(folder_)), r, now_text()));
        } catch (const std::system_error &e) {
            std::cerr << "ziduve: " << e.what() << "\n";
            return 1;
        }
        std::cout << "relatório gravado em " << output_ << ": " << r.documents << " documento(s), " << r.problems.size()
                  << " problema(s)"
                  << (r.signatures_checked() ? std::string()
                                             : ", assinaturas de " + std::to_string(r.unchecked_signatures.size()) +
                                                   " documento(s) não verificadas neste sistema")
                  << "\n";
        return verify_status(r);
    }
    // Reached by arquivo alone, with no subcommand after it.
    throw UsageError("indique um subcomando de arquivo: importar, verificar, manifesto, exportar ou relatorio");
}

}  // namespace ziduve::cli
