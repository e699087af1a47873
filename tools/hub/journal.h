// The journal: every call and its reply, in SQLite (WAL), the reply synced
// before it goes out. It never holds an activation code. Safe to use from
// several threads. The hub's connection holds the file exclusively (the hub
// already holds its journal lock): no other process reads it while the hub
// runs.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "call.h"
#include "config.h"

namespace ziduve::hub {

class JournalError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The layout of the journal's file, in its PRAGMA user_version. Version 0
// is the first layout (no version written); an older file is brought up to
// this one when opened, a newer one is refused.
inline constexpr int JOURNAL_SCHEMA_VERSION = 2;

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

struct JournalEntry {
    std::int64_t id = 0;
    int checkout = 0;
    int session = 0;            // the last attempt's: the one that answered, when answered
    std::vector<int> sessions;  // every attempt's, oldest first (session last)
    std::string method;
    std::string state;  // "em_curso", "respondida", "interrompida"
    std::optional<std::string> reply;
    std::string recovery;  // see CallNotes
    int busy_retries = 0;
    std::string fingerprint;       // of an idempotent call's request (see CallKey)
    bool archive_pending = false;  // a fiscal document whose archive file is not yet durable
};

// A reply to journal (Journal::commit_replies).
struct FinishedCall {
    std::int64_t id = 0;
    std::string reply;
    std::string code;
    CallNotes notes;
    bool archive_pending = false;  // the reply carries a document for the archive
};

struct JournalLimits {
    int days = static_cast<int>(setting_default("diario.dias"));
    long long megabytes = static_cast<long long>(setting_default("diario.megabytes"));
};

// Serve: the hub's own use. Inspect: reading the file of a hub that is not
// running (it must exist at this version; nothing in it is changed); a
// running hub holds it, and the JournalError says so.
enum class JournalAccess { Serve, Inspect };

class Journal {
public:
    // Opens (or creates) the file; calls left "em_curso" by a crash become
    // "interrompida". JournalError when the file cannot be used.
    Journal(const std::string &path, JournalLimits limits, JournalAccess access = JournalAccess::Serve);
    ~Journal();
    Journal(const Journal &) = delete;
    Journal &operator=(const Journal &) = delete;

    // Records a call about to go to the device; its row id. Written, not
    // synced: it outlives a crash of the process, and the synced commit of
    // a reply takes it to the disk. A key is the checkout's own: the same
    // key of another checkout is another call. JournalError also when the
    // checkout used the key before.
    std::int64_t begin(int checkout, int session, std::string_view method, const std::string &arguments_json,
                       const CallKey &key = {});
    // Records that the call goes to the device again under a new session
    // (written like begin, before the resend is sent); the earlier one is
    // kept among the call's sessions.
    void resend(std::int64_t id, int session);
    // Records the replies and result codes (and each one's session, when
    // its notes name one) in one transaction, and returns once that is on
    // the disk (one sync); the calls' other columns stay as begun. An
    // interrupted call given a reply here is settled ("respondida").
    void commit_replies(const std::vector<FinishedCall> &calls);
    // One reply: commit_replies of one call.
    void finish(std::int64_t id, const std::string &reply, const std::string &code, const CallNotes &notes = {},
                bool archive_pending = false);
    // The documents of these calls are durable in the archive (written, not
    // synced: a crash before the next sync leaves them pending, and they
    // are written again).
    void archived(const std::vector<std::int64_t> &ids);
    // Calls whose document awaits the archive, oldest first.
    std::vector<JournalEntry> archive_pending();
    // Sales and cancellations a crash left without a reply (not yet settled;
    // read beside a killed hub, also those it left under way), oldest first.
    std::vector<JournalEntry> unsettled_fiscal_calls();

    // The checkout's last call (answered or interrupted).
    std::optional<JournalEntry> last_call(int checkout);
    // The last call that used this session number (in any of its attempts).
    std::optional<JournalEntry> by_session(int session);
    // The checkout's call made with this idempotency key, if the journal still has it.
    std::optional<JournalEntry> by_key(int checkout, const std::string &key);
    // The answered sales and cancellations that issued a document (06000, 07000), oldest first.
    std::vector<JournalEntry> fiscal_replies();
    // The session numbers of each checkout's last `per_checkout` calls (every
    // attempt's), oldest first.
    std::vector<std::pair<int, int>> recent_sessions(int per_checkout);

    // Deletes calls older than the age limit, then the oldest while the
    // file's content is above the size limit; each checkout's last hundred
    // calls stay (they keep its session numbers apart), and so does every
    // call whose document awaits the archive or a fiscal call not settled.
    void prune();
    // Copies the write-ahead log into the file once it has grown large
    // (the automatic copy at a commit would fall on the device's path).
    void checkpoint_if_due();

    // Calls that a crash left without reply, counted at open.
    int interrupted_at_open() const { return interrupted_at_open_; }
    // The version the file had when opened (before any migration).
    int version_at_open() const { return version_at_open_; }

private:
    void exec(const char *sql);
    sqlite3_stmt *prepare(const char *sql);
    void finalize_all();
    // The statements of the reads, in either access.
    void prepare_reads();
    // Runs a prepared statement that returns no rows.
    void run(sqlite3_stmt *statement, const char *what);
    // Runs body between BEGIN IMMEDIATE and COMMIT, with mutex_ held; rolls
    // back and rethrows when body (or the commit) throws.
    void in_transaction(const std::function<void()> &body);
    // Makes what was committed durable: the write-ahead log synced. Called
    // without mutex_ held, so that calls are begun meanwhile.
    void sync_log();
    std::vector<JournalEntry> entries(sqlite3_stmt *select);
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
    sqlite3_stmt *begin_tx_ = nullptr;
    sqlite3_stmt *commit_tx_ = nullptr;
    sqlite3_stmt *rollback_tx_ = nullptr;
    sqlite3_stmt *keep_session_ = nullptr;
    sqlite3_stmt *new_session_ = nullptr;
    sqlite3_stmt *archived_ = nullptr;
    sqlite3_stmt *mark_pending_ = nullptr;
    sqlite3_stmt *pending_ = nullptr;
    sqlite3_stmt *unsettled_ = nullptr;
    std::string wal_path_;
    int wal_fd_ = -1;
    std::mutex sync_mutex_;  // one sync at a time; wal_fd_
    int wal_pages_ = 0;      // frames in the write-ahead log (the WAL hook's count)
    int interrupted_at_open_ = 0;
    int version_at_open_ = 0;
};

}  // namespace ziduve::hub
