/*
 * Reads and writes zips through minizip. read_zip() walks the entries one at a time and gives the
 * visitor a name, an outcome and the bytes, which are empty for an entry over the limit or one
 * that cannot be opened. ZipWriter sends its output to a duplicate of the AtomicWriter's
 * descriptor: add() calls fill the temporary file, and close() must finish the zip before the
 * caller commits.
 */
#include <unistd.h>
#include <unzip.h>
#include <zip.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include "zip_file.h"

namespace ziduve::archive {

namespace {

// Months count from 0 in tm_zip, so 20240315 gives year 2024, month 2, day 15. A text that fails
// the digit check leaves its fields at zero.
tm_zip zip_time(const std::string &day, const std::string &time) {
    tm_zip t{};
    if (all_digits(day, 8)) {
        t.tm_year = static_cast<unsigned>(std::stoi(day.substr(0, 4)));
        t.tm_mon = static_cast<unsigned>(std::stoi(day.substr(4, 2)) - 1);
        t.tm_mday = static_cast<unsigned>(std::stoi(day.substr(6, 2)));
    }
    if (all_digits(time, 6)) {
        t.tm_hour = static_cast<unsigned>(std::stoi(time.substr(0, 2)));
        t.tm_min = static_cast<unsigned>(std::stoi(time.substr(2, 2)));
        t.tm_sec = static_cast<unsigned>(std::stoi(time.substr(4, 2)));
    }
    return t;
}

tm_zip now_zip_time() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char day[16], time[16];
    std::strftime(day, sizeof day, "%Y%m%d", &local);
    std::strftime(time, sizeof time, "%H%M%S", &local);
    return zip_time(day, time);
}

// minizip writes through the stream we opened (the writer's temporary
// file), never by reopening a name.
voidpf open_given_stream(voidpf opaque, const void *, int) { return opaque; }

}  // namespace

bool zips_supported() { return true; }

bool read_zip(const std::filesystem::path &path, std::size_t max_entry,
              const std::function<void(const std::string &, ZipEntryRead, const std::string &)> &visit) {
    unzFile z = unzOpen64(path.c_str());
    if (!z) return false;
    for (int rc = unzGoToFirstFile(z); rc == UNZ_OK; rc = unzGoToNextFile(z)) {
        char name[1024];
        unz_file_info64 info{};
        if (unzGetCurrentFileInfo64(z, &info, name, sizeof name, nullptr, 0, nullptr, 0) != UNZ_OK) break;
        const std::string entry = name;
        if (entry.empty() || entry.back() == '/') continue;  // a folder
        // Refused on the declared size, before anything is unpacked.
        if (info.uncompressed_size > max_entry) {
            visit(entry, ZipEntryRead::TooBig, {});
            continue;
        }
        if (unzOpenCurrentFile(z) != UNZ_OK) {
            visit(entry, ZipEntryRead::Unreadable, {});
            continue;
        }
        std::string bytes;
        char buffer[65536];
        int n = 0;
        // The declared size can be false, so the bytes really unpacked are counted too. They pass
        // the limit by at most one buffer before the loop stops.
        while ((n = unzReadCurrentFile(z, buffer, sizeof buffer)) > 0 && bytes.size() <= max_entry)
            bytes.append(buffer, static_cast<std::size_t>(n));
        // n is 0 only at the entry's end and negative on an error; closing after a full read also
        // reports a CRC mismatch.
        const bool ok = unzCloseCurrentFile(z) == UNZ_OK && n == 0;
        // Tested before ok, because a read cut off at the limit may leave n above 0 and would then
        // pass for damage.
        if (bytes.size() > max_entry) visit(entry, ZipEntryRead::TooBig, {});
        else visit(entry, ok ? ZipEntryRead::Read : ZipEntryRead::Damaged, bytes);
    }
    unzClose(z);
    return true;
}

struct ZipWriter::State {
    zipFile zip = nullptr;
    std::string temporary;
};

ZipWriter::ZipWriter(AtomicWriter &out) : state_(std::make_unique<State>()) {
    state_->temporary = out.temporary().string();
    // minizip closes its stream; the writer keeps its own descriptor for the sync.
    const int stream_fd = ::dup(static_cast<int>(out.handle()));
    FILE *stream = stream_fd >= 0 ? ::fdopen(stream_fd, "wb") : nullptr;
    if (!stream) {
        // Saved before close(), which may overwrite errno.
        const int error = errno;
        if (stream_fd >= 0) ::close(stream_fd);
        throw std::runtime_error("não foi possível abrir " + state_->temporary + ": " + std::strerror(error));
    }
    zlib_filefunc64_def io;
    fill_fopen64_filefunc(&io);
    // Only the opening is replaced; minizip's default functions do the writing and closing on the
    // FILE passed as opaque.
    io.zopen64_file = open_given_stream;
    io.opaque = stream;
    state_->zip = zipOpen2_64(state_->temporary.c_str(), APPEND_STATUS_CREATE, nullptr, &io);
    if (!state_->zip) {
        std::fclose(stream);
        throw std::runtime_error("não foi possível criar o zip " + state_->temporary);
    }
}

ZipWriter::~ZipWriter() {
    // Still set only when close() was not called. The result is dropped because a destructor must
    // not throw.
    if (state_->zip) zipClose(state_->zip, nullptr);
}

void ZipWriter::add(const std::string &name, const std::string &content, const std::string &day,
                    const std::string &time) {
    zip_fileinfo info{};
    info.tmz_date = day.empty() ? now_zip_time() : zip_time(day, time);
    bool ok = zipOpenNewFileInZip64(state_->zip, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                    Z_DEFAULT_COMPRESSION, 0) == ZIP_OK;
    ok = ok && zipWriteInFileInZip(state_->zip, content.data(), static_cast<unsigned>(content.size())) == ZIP_OK;
    // The call stands before "&& ok" so that the entry is closed even after a failed write.
    ok = zipCloseFileInZip(state_->zip) == ZIP_OK && ok;
    if (!ok) throw std::runtime_error("não foi possível gravar " + name + " em " + state_->temporary);
}

void ZipWriter::close() {
    zipFile zip = state_->zip;
    // Cleared before zipClose(), so the destructor does not close the zip again if this throws.
    state_->zip = nullptr;
    if (zipClose(zip, nullptr) != ZIP_OK) throw std::runtime_error("não foi possível fechar " + state_->temporary);
}

}  // namespace ziduve::archive
