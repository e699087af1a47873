// The documents of an archive emitted in a period, packed into a zip with
// an index: `ziduve arquivo exportar` and `ziduve-hub exportar`.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace ziduve::archive {

// True for a calendar-shaped date AAAA-MM-DD (month 1-12, day 1-31).
bool is_export_date(const std::string &text);

// Packs the archive's documents whose own emission date (ide/dEmi) is from
// `from` to `to` (AAAA-MM-DD, both included) into a zip at `output`: the
// entries AAAA/MM/<file> dated by each document's dEmi and hEmi, and
// first "indice.csv", one line per document:
//   chave,data,total,cancelado,documento
//   CFe<44 digits>,AAAA-MM-DD,<vCFe>,sim|nao (a sale: cancelled anywhere in
//   the archive; empty for a cancellation),venda|cancelamento
// Only regular files are read (no link followed). The zip is written to a
// temporary file of our own beside `output` (AtomicWriter), synced and
// renamed over it: a link at `output` is replaced, never followed.
// Returns the number of documents; std::runtime_error (Portuguese) when it
// cannot. Only where zips_supported() (zip_file.h).
std::size_t export_documents(const std::filesystem::path &root, const std::string &from, const std::string &to,
                             const std::filesystem::path &output);

}  // namespace ziduve::archive
