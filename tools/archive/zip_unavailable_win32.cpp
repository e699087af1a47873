// No zip library for this build (Debian has no mingw build of minizip):
// the callers check zips_supported() and say what to do instead; these
// refuse, should one call them all the same.
#include <stdexcept>

#include "zip_file.h"

namespace ziduve::archive {

namespace {

[[noreturn]] void refuse() { throw std::runtime_error("arquivos zip não são lidos nem gravados neste sistema"); }

}  // namespace

bool zips_supported() { return false; }

bool read_zip(const std::filesystem::path &, std::size_t,
              const std::function<void(const std::string &, ZipEntryRead, const std::string &)> &) {
    refuse();
}

struct ZipWriter::State {};
ZipWriter::ZipWriter(AtomicWriter &) { refuse(); }
ZipWriter::~ZipWriter() = default;
void ZipWriter::add(const std::string &, const std::string &, const std::string &, const std::string &) { refuse(); }
void ZipWriter::close() { refuse(); }

}  // namespace ziduve::archive
