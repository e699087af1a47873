// Checking a CF-e archive folder (PASTA/AAAA/MM/CFe<key>.xml and
// CFeCanc<key>.xml) and writing its manifest, PASTA/SHA256SUMS. What
// `ziduve arquivo verificar`, `ziduve arquivo manifesto`, `ziduve
// encerramento` and `ziduve-hub verificar` run; no device, no library.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace ziduve::archive {

// The manifest's name inside the archive folder.
inline constexpr const char *MANIFEST_NAME = "SHA256SUMS";

struct VerifyOptions {
    // A PEM file of trust anchors: each document's certificate must chain
    // to one of them. Empty: only the documents' integrity is checked
    // (signature against the certificate the document carries). Refused
    // (std::runtime_error) where signatures are not checked (Windows).
    std::filesystem::path trust_anchors;
    // Worker threads; 0: one per processor.
    unsigned threads = 0;
    // The checks across documents (gaps, repeats, cancellations against
    // their sales). Off for an archive known to hold only part of a series
    // (the hub's holds only what passed through it).
    bool check_series = true;
};

// What kind of problem a record is, for a caller that sorts or counts.
enum class ProblemKind {
    Unreadable,         // the file cannot be read, or the folder cannot be walked
    MalformedXml,       // not well-formed XML, or neither CFe nor CFeCanc
    BadSignature,       // the signature of infCFe does not hold
    UntrustedChain,     // (with trust_anchors) the certificate does not chain to them
    BadKey,             // the key's check digit, or its parts against the content
    WrongName,          // the file's name is not the one its key gives
    Gap,                // nCFe numbers of a device missing (first..last in the record)
    Repeated,           // an nCFe of a device held by more than one document
    CancellationAlone,  // a cancellation whose sale (chCanc) is not in the archive
    CancelledTwice,     // a sale with more than one cancellation
    ManifestChanged,    // a file whose content differs from the manifest's hash
    ManifestAdded,      // a file the manifest does not list
    ManifestRemoved,    // a file the manifest lists that is gone
};

// One problem. `text` is the whole line for the user, in Portuguese,
// naming the document's key and nCFe (or the path or numbers concerned)
// and what is wrong.
struct Problem {
    ProblemKind kind = ProblemKind::Unreadable;
    std::string path;    // relative to the folder, '/' separated; empty for a gap
    std::string key;     // 44 digits; empty when unknown
    std::string serial;  // nserieSAT; empty when unknown
    long number = -1;    // nCFe; for a gap its first missing number; -1 when unknown
    long last = -1;      // for a gap, its last missing number; else -1
    std::string text;
};

// What the archive holds of one device (by nserieSAT).
struct DeviceSummary {
    std::string serial;
    long lowest = 0;   // the lowest nCFe present (sales and cancellations)
    long highest = 0;  // the highest nCFe present
    std::size_t sales = 0;
    std::size_t cancellations = 0;
};

// What the archive holds of one device in one month (by the documents' own
// emission date).
struct MonthSummary {
    std::string month;   // AAAA-MM
    std::string serial;  // nserieSAT
    std::size_t sales = 0;
    std::size_t cancellations = 0;
    long long sales_cents = 0;          // the sum of the sales' vCFe
    long long cancellations_cents = 0;  // the sum of the cancellations' vCFe (the sales they undo)
};

struct VerifyReport {
    std::vector<Problem> problems;       // in a stable order: by path, then the series' problems
    std::vector<DeviceSummary> devices;  // by serial
    std::vector<MonthSummary> months;    // by month, then serial
    std::size_t documents = 0;           // CF-e files read (sales and cancellations)
    bool chain_checked = false;          // trust_anchors were given and loaded
    bool manifest_found = false;         // PASTA/SHA256SUMS existed and was compared
    // Where this system cannot check signatures (Windows): one line per
    // document whose signature was not checked, in path order, naming it,
    // what was checked when nothing else was wrong, and where to check the
    // signature. Empty on Linux. (It grows with the documents: the Windows
    // tool checks a shop's archive, not a chain's.)
    std::vector<std::string> unchecked_signatures;
    // Whether this system checks signatures (DocumentChecker::checks_signatures).
    bool signatures_checkable = true;
    // Nothing in `problems`. Complete and sound only with
    // signatures_checked() too.
    bool sound() const { return problems.empty(); }
    bool signatures_checked() const { return unchecked_signatures.empty(); }
};

// Reads every regular file under `folder` and checks each one named *.xml
// as a CF-e (a link, or anything else that is no regular file, is not
// followed and is reported as Unreadable), then the series across them
// (unless options.check_series is off), and compares every file with the
// manifest when there is one. Streams: the memory used grows with the
// number of devices and of problems, not of documents. Throws
// std::runtime_error (Portuguese text) only when `folder` is not a readable
// folder or the trust anchors cannot be loaded; a folder inside it that
// cannot be read is a problem of the report.
VerifyReport verify(const std::filesystem::path &folder, const VerifyOptions &options = {});

// Writes `folder`/SHA256SUMS: one line "<sha256 hex>  <relative path>" per
// regular file under the folder (the manifest itself, temporary files,
// anything behind a link and names with a line break or a backslash left
// out), sorted by path, so that `sha256sum -c
// SHA256SUMS` run in the folder passes. Replaces the old one atomically.
// Returns the number of files listed; std::runtime_error when it cannot.
std::size_t write_manifest(const std::filesystem::path &folder);

}  // namespace ziduve::archive
