// The journal: every call and its reply, in SQLite (WAL; the reply synced),
// written before the reply goes out. It never holds an activation code.
// Safe to use from several threads.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "call.h"

namespace ziduve::hub {

class JournalError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The layout of the journal's file, in its PRAGMA user_version. Version 0
// is the first layout (no version written); an older file is brought up to
// this one when opened, a newer one is refused.
inline constexpr int JOURNAL_SCHEMA_VERSION = 1;

struct JournalEntry {
    std::int64_t id = 0;
    int checkout = 0;
    int session = 0;
    std::string method;
    std::string state;  // "em_curso", "respondida", "interrompida"
    std::optional<std::string> reply;
    std::string recovery;  // see CallNotes
    int busy_retries = 0;
    std::string fingerprint;  // of an idempotent call's request (see CallKey)
};

// What the hub did around a call besides sending it once.
struct CallNotes {
    // "": the device answered. "recuperada": the reply was lost and asked
    // back from the device by session. "verificada": lost, and the device
    // said it had not done it. "nao_verificada": lost, and the device could
    // not be asked.
    std::string recovery;
    int busy_retries = 0;  // times resent because the device was busy
    int session = 0;       // the session of the last attempt (0: the one begun with)
};

struct JournalLimits {
    int days = 90;
    long long megabytes = 512;
};

// Serve: the hub's own use. Inspect: reading beside a running hub (the
// file must exist at this version; nothing in it is changed).
enum class JournalAccess { Serve, Inspect };

class Journal {
public:
    // Opens (or creates) the file; calls left "em_curso" by a crash become
    // "interrompida". JournalError when the file cannot be used.
    Journal(const std::string &path, JournalLimits limits, JournalAccess access = JournalAccess::Serve);
    ~Journal();
    Journal(const Journal &) = delete;
    Journal &operator=(const Journal &) = delete;

    // Records a call about to go to the device; its row id.
    // A key is the checkout's own: the same key of another checkout is
    // another call. JournalError also when the checkout used the key before.
    std::int64_t begin(int checkout, int session, std::string_view method, const std::string &arguments_json,
                       const CallKey &key = {});
    // Records its reply and result code (and the session, when notes
    // names one); the call's other columns stay as begun.
    void finish(std::int64_t id, const std::string &reply, const std::string &code, const CallNotes &notes = {});

    // The checkout's last call (answered or interrupted).
    std::optional<JournalEntry> last_call(int checkout);
    // The last call that used this session number.
    std::optional<JournalEntry> by_session(int session);
    // The checkout's call made with this idempotency key, if the journal still has it.
    std::optional<JournalEntry> by_key(int checkout, const std::string &key);
    // The answered sales and cancellations that issued a document (06000, 07000), oldest first.
    std::vector<JournalEntry> fiscal_replies();
    // The session numbers of each checkout's last `per_checkout` calls, oldest first.
    std::vector<std::pair<int, int>> recent_sessions(int per_checkout);

    // Deletes calls older than the age limit, then the oldest while the
    // file's content is above the size limit; each checkout's last hundred
    // calls stay (they keep its session numbers apart).
    void prune();

    // Calls that a crash left without reply, counted at open.
    int interrupted_at_open() const { return interrupted_at_open_; }
    // The version the file had when opened (before any migration).
    int version_at_open() const { return version_at_open_; }

private:
    void exec(const char *sql);
    sqlite3_stmt *prepare(const char *sql);
    [[noreturn]] void fail(const char *what);
    long long used_bytes();
    // The entry a statement with one integer parameter selects, if any.
    std::optional<JournalEntry> entry_for(sqlite3_stmt *select, int value);
    // Brings the file from its version up to JOURNAL_SCHEMA_VERSION.
    void migrate();

    std::mutex mutex_;
    sqlite3 *db_ = nullptr;
    JournalLimits limits_;
    sqlite3_stmt *insert_ = nullptr;
    sqlite3_stmt *update_ = nullptr;
    sqlite3_stmt *last_ = nullptr;
    sqlite3_stmt *session_ = nullptr;
    sqlite3_stmt *key_ = nullptr;
    int interrupted_at_open_ = 0;
    int version_at_open_ = 0;
};

}  // namespace ziduve::hub
