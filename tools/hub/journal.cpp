/*
 * Keeps the checkouts' calls in an SQLite file, one row a call, so that replies outlive the
 * process. A row starts as 'em_curso' in begin(), may change session in resend(), and becomes
 * 'respondida' in commit_replies(), which then syncs the log; one still 'em_curso' when the hub
 * next opens the file becomes 'interrompida'. Calls listed in arquivo_pendente are held back from
 * prune() until archived() takes them off. SQLite's own connection mutex is off, so entry points
 * such as begin() take mutex_, and helpers such as run(), entries() and used_bytes() count on its
 * being held.
 */
#include "journal.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <iterator>

namespace ziduve::hub {

namespace {

// Wall-clock time, because prune() compares stored values across restarts, where a steady clock's
// origin may have changed.
std::int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Resets a statement when leaving scope, whatever happened.
struct Reset {
    sqlite3_stmt *statement;
    // Needed after a one-row read as much as after an error: a select left on a row keeps its read
    // transaction open. Clearing the bindings drops the SQLITE_STATIC pointers into callers'
    // strings and turns a parameter the next use leaves unbound back into NULL, which begin()
    // relies on for calls without a key.
    ~Reset() {
        sqlite3_reset(statement);
        sqlite3_clear_bindings(statement);
    }
};

std::string column_text(sqlite3_stmt *s, int column) {
    // The text is fetched before its size, so that the byte count is that of the UTF-8 form just
    // produced. A NULL column comes back as a null pointer and becomes an empty string.
    const unsigned char *text = sqlite3_column_text(s, column);
    return text ? std::string(reinterpret_cast<const char *>(text),
                              static_cast<std::size_t>(sqlite3_column_bytes(s, column)))
                : std::string();
}

// Reads by position, so the indexes must follow ENTRY_COLUMNS. Everything is copied, since
// SQLite's buffers last only until the next step or reset.
JournalEntry read_entry(sqlite3_stmt *s) {
    JournalEntry e;
    e.id = sqlite3_column_int64(s, 0);
    e.checkout = sqlite3_column_int(s, 1);
    e.session = sqlite3_column_int(s, 2);
    e.method = column_text(s, 3);
    e.state = column_text(s, 4);
    // NULL leaves the optional empty, which keeps "no reply" apart from a reply of no length.
    if (sqlite3_column_type(s, 5) != SQLITE_NULL) e.reply = column_text(s, 5);
    e.recovery = column_text(s, 6);
    e.busy_retries = sqlite3_column_int(s, 7);
    e.fingerprint = column_text(s, 8);
    e.archive_pending = sqlite3_column_int(s, 9) != 0;
    // The earlier attempts' sessions, "12,34", then the last one.
    const std::string earlier = column_text(s, 10);
    // With "12,34" the first round reads 12 and moves p past the comma; the second reads 34, p
    // lands beyond end and the loop stops.
    for (const char *p = earlier.data(), *end = p + earlier.size(); p < end;) {
        int session = 0;
        auto [next, ec] = std::from_chars(p, end, session);
        if (ec != std::errc()) break;
        e.sessions.push_back(session);
        p = next + 1;
    }
    // The row's own session closes the list, so a call sent once, for which group_concat gives
    // NULL, still has one session.
    e.sessions.push_back(e.session);
    return e;
}

// The earlier sessions in the order they were used.
constexpr const char *ENTRY_COLUMNS =
    "id, caixa, sessao, metodo, estado, resposta, recuperacao, tentativas_ocupado, impressao,"
    " EXISTS (SELECT 1 FROM arquivo_pendente WHERE chamada = chamadas.id),"
    " (SELECT group_concat(sessao) FROM (SELECT sessao FROM sessoes_anteriores WHERE chamada = chamadas.id"
    " ORDER BY rowid))";

// The calls whose reply a crash may cut off with the device's work done.
constexpr const char *FISCAL_METHODS = "('enviardadosvenda', 'cancelarultimavenda')";

// `rest` must not give chamadas an alias: the subqueries in ENTRY_COLUMNS tie themselves to the
// row by the name chamadas.id.
std::string select_entries(const char *rest) {
    return std::string("SELECT ") + ENTRY_COLUMNS + " FROM chamadas " + rest;
}

// The first layout, version 0, as the first hub wrote it; the steps below
// build every later one on it, for a new file as for an old one.
constexpr const char *LAYOUT_0[] = {
    "CREATE TABLE IF NOT EXISTS chamadas ("
    " id INTEGER PRIMARY KEY,"
    " caixa INTEGER NOT NULL,"
    " sessao INTEGER NOT NULL,"
    " metodo TEXT NOT NULL,"
    " argumentos TEXT NOT NULL,"
    " recebida_ms INTEGER NOT NULL,"
    " estado TEXT NOT NULL CHECK (estado IN ('em_curso', 'respondida', 'interrompida')),"
    " resposta TEXT,"
    " codigo TEXT,"
    " respondida_ms INTEGER)",
    "CREATE INDEX IF NOT EXISTS chamadas_caixa ON chamadas (caixa, id)",
    "CREATE INDEX IF NOT EXISTS chamadas_sessao ON chamadas (sessao, id)",
    "CREATE INDEX IF NOT EXISTS chamadas_recebida ON chamadas (recebida_ms)",
};

// Step n takes a file from version n to n + 1. A step only adds: a hub one
// version back still finds every column it knows.
struct Migration {
    // migrate() skips the null slots. A step of more than eight statements does not compile until
    // this size grows.
    std::array<const char *, 8> statements;  // unused ones null
};
// Indexed by the version a file has now: entry 0 takes 0 to 1. New steps go at the end, since a
// file already past an entry does not run it again.
constexpr Migration MIGRATIONS[] = {
    // to 1: what the hub did around a call (reply asked back, busy
    // retries) and the idempotency keys of the checkouts' calls.
    {{"ALTER TABLE chamadas ADD COLUMN recuperacao TEXT NOT NULL DEFAULT ''",
      "ALTER TABLE chamadas ADD COLUMN tentativas_ocupado INTEGER NOT NULL DEFAULT 0",
      "ALTER TABLE chamadas ADD COLUMN chave_idempotencia TEXT",
      "ALTER TABLE chamadas ADD COLUMN impressao TEXT NOT NULL DEFAULT ''",
      "CREATE UNIQUE INDEX chamadas_chave ON chamadas (caixa, chave_idempotencia)"
      " WHERE chave_idempotencia IS NOT NULL"}},
    // to 2: every session a call was sent under (a busy device's resends
    // take new ones), and the fiscal documents not yet durable in the
    // archive (the journal holds them until they are).
    {{"CREATE TABLE sessoes_anteriores (chamada INTEGER NOT NULL, sessao INTEGER NOT NULL)",
      "CREATE INDEX sessoes_anteriores_sessao ON sessoes_anteriores (sessao)",
      "CREATE INDEX sessoes_anteriores_chamada ON sessoes_anteriores (chamada)",
      // A table of its own rather than a column: marking a document done
      // rewrites one small page, not the page of each call's row.
      "CREATE TABLE arquivo_pendente (chamada INTEGER PRIMARY KEY)"}},
};
static_assert(std::size(MIGRATIONS) == JOURNAL_SCHEMA_VERSION, "each version has its step");

}  // namespace

Journal::Journal(const std::string &path, JournalLimits limits, JournalAccess access) : limits_(limits) {
    // Inspecting a path that does not exist is an error; it does not leave a new, empty journal
    // there.
    const int create = access == JournalAccess::Serve ? SQLITE_OPEN_CREATE : 0;
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | create | SQLITE_OPEN_NOMUTEX, nullptr) !=
        SQLITE_OK) {
        // A failed open usually still gives a handle, which holds the message and has to be
        // closed, in that order.
        std::string message = "diário " + path + ": " + (db_ ? sqlite3_errmsg(db_) : "sem memória");
        sqlite3_close(db_);
        db_ = nullptr;
        throw JournalError(message);
    }
    try {
        if (access == JournalAccess::Inspect) {
            // No busy timeout is set yet, so a running hub's exclusive hold on the file shows as
            // SQLITE_BUSY at once, not after five seconds.
            sqlite3_stmt *v = prepare("PRAGMA user_version");
            const int rc = sqlite3_step(v);
            version_at_open_ = rc == SQLITE_ROW ? sqlite3_column_int(v, 0) : -1;
            sqlite3_finalize(v);
            if (rc == SQLITE_BUSY)
                throw JournalError("diário " + path +
                                   ": em uso pelo ziduve-hub em execução; pare o hub (systemctl stop ziduve-hub) e "
                                   "repita");
            // Inspection does not migrate. The selects name columns and tables of the current
            // version, so another version is refused here with a clear message instead of failing
            // in prepare_reads().
            if (version_at_open_ != JOURNAL_SCHEMA_VERSION)
                throw JournalError("diário " + path + ": versão " + std::to_string(version_at_open_) +
                                   " do arquivo; inicie o ziduve-hub uma vez para atualizá-lo");
            sqlite3_busy_timeout(db_, 5000);
            prepare_reads();
            return;
        }
        sqlite3_busy_timeout(db_, 5000);
        // The hub alone uses the file (its journal lock says so): no file
        // locks per transaction, the log's index in memory. Set before the
        // file is first read, and kept for the connection's life.
        exec("PRAGMA locking_mode = EXCLUSIVE");
        // Must come before the first table: it decides how freed pages return.
        exec("PRAGMA auto_vacuum = INCREMENTAL");
        // sync_log() depends on this mode: the "-wal" file it syncs exists only under WAL.
        exec("PRAGMA journal_mode = WAL");
        // Commits are not synced by SQLite: sync_log() syncs the log once
        // per batch of replies, outside the connection's lock.
        exec("PRAGMA synchronous = NORMAL");
        // The log is copied into the file by checkpoint_if_due(), off the device's path.
        exec("PRAGMA wal_autocheckpoint = 0");
        sqlite3_wal_hook(
            db_,
            [](void *self, sqlite3 *, const char *, int pages) {
                static_cast<Journal *>(self)->wal_pages_ = pages;
                return SQLITE_OK;
            },
            this);
        // Has to come before the statements are prepared: the insert names chave_idempotencia,
        // which a version 0 file lacks.
        migrate();
        // No call has been started through this connection yet and no other can use the file, so
        // these rows are left from an earlier run that ended before their replies were stored.
        exec("UPDATE chamadas SET estado = 'interrompida' WHERE estado = 'em_curso'");
        // Read right after the UPDATE, since the next write would replace the count.
        interrupted_at_open_ = sqlite3_changes(db_);
        wal_path_ = path + "-wal";

        insert_ = prepare(
            "INSERT INTO chamadas (caixa, sessao, metodo, argumentos, recebida_ms, estado, chave_idempotencia,"
            " impressao) VALUES (?, ?, ?, ?, ?, 'em_curso', ?, ?)");
        // A session of 0 becomes NULL through NULLIF, and COALESCE then keeps the one already in
        // the row.
        update_ = prepare(
            "UPDATE chamadas SET estado = 'respondida', resposta = ?, codigo = ?, respondida_ms = ?,"
            " sessao = COALESCE(NULLIF(?, 0), sessao), recuperacao = ?, tentativas_ocupado = ? WHERE id = ?");
        // OR IGNORE lets a call that is already marked be marked again without an error.
        mark_pending_ = prepare("INSERT OR IGNORE INTO arquivo_pendente (chamada) VALUES (?)");
        begin_tx_ = prepare("BEGIN IMMEDIATE");
        commit_tx_ = prepare("COMMIT");
        rollback_tx_ = prepare("ROLLBACK");
        keep_session_ = prepare(
            "INSERT INTO sessoes_anteriores (chamada, sessao) SELECT id, sessao FROM chamadas"
            " WHERE id = ?");
        new_session_ = prepare("UPDATE chamadas SET sessao = ? WHERE id = ?");
        archived_ = prepare("DELETE FROM arquivo_pendente WHERE chamada = ?");
        prepare_reads();
    } catch (...) {
        // The destructor does not run when a constructor throws, so the release happens here.
        // Statements go first: sqlite3_close refuses a connection that still has some.
        finalize_all();
        sqlite3_close(db_);
        throw;
    }
}

void Journal::prepare_reads() {
    last_ = prepare(select_entries("WHERE caixa = ? ORDER BY id DESC LIMIT 1").c_str());
    // Session numbers may recur, so the newest call that used this one wins, whether as its last
    // session or an earlier one. With no match MAX gives NULL, which equals no id, and no row
    // comes back. ?1 appears twice but is bound once.
    session_ = prepare(select_entries("WHERE id = (SELECT MAX(id) FROM (SELECT id FROM chamadas WHERE sessao = ?1"
                                      " UNION ALL SELECT chamada FROM sessoes_anteriores WHERE sessao = ?1))")
                           .c_str());
    key_ = prepare(select_entries("WHERE caixa = ? AND chave_idempotencia = ?").c_str());
    pending_ = prepare(select_entries("WHERE id IN (SELECT chamada FROM arquivo_pendente) ORDER BY id").c_str());
    // 'em_curso' is included because an Inspect connection does not turn such rows into
    // 'interrompida' as the hub does at opening.
    unsettled_ = prepare(select_entries((std::string("WHERE estado IN ('interrompida', 'em_curso') AND metodo IN ") +
                                         FISCAL_METHODS + " ORDER BY id")
                                            .c_str())
                             .c_str());
}

void Journal::finalize_all() {
    // A statement kept in a member has to stand in this list, or sqlite3_close will fail and leave
    // the connection open. sqlite3_finalize does nothing with a null pointer.
    for (sqlite3_stmt *s : {insert_, update_, mark_pending_, last_, session_, key_, begin_tx_, commit_tx_, rollback_tx_,
                            keep_session_, new_session_, archived_, pending_, unsettled_})
        sqlite3_finalize(s);
}

Journal::~Journal() {
    finalize_all();
    sqlite3_close(db_);
    if (wal_fd_ >= 0) ::close(wal_fd_);
}

void Journal::migrate() {
    sqlite3_stmt *s = prepare("PRAGMA user_version");
    version_at_open_ = sqlite3_step(s) == SQLITE_ROW ? sqlite3_column_int(s, 0) : -1;
    sqlite3_finalize(s);
    if (version_at_open_ < 0) fail("PRAGMA user_version");
    // A newer layout may hold rules this code does not know, so the file is left untouched.
    if (version_at_open_ > JOURNAL_SCHEMA_VERSION)
        throw JournalError("diário: o arquivo tem a versão " + std::to_string(version_at_open_) +
                           ", mais nova que a deste ziduve-hub (" + std::to_string(JOURNAL_SCHEMA_VERSION) +
                           "); use um ziduve-hub atual ou outro arquivo de diário");
    if (version_at_open_ == JOURNAL_SCHEMA_VERSION) return;
    // All steps or none: a file is never left between two versions.
    exec("BEGIN IMMEDIATE");
    try {
        // IF NOT EXISTS makes these do nothing on a file that already has the tables.
        for (const char *sql : LAYOUT_0) exec(sql);
        // A new file at version 0 runs both steps; a file at version 1 runs only MIGRATIONS[1].
        for (int version = version_at_open_; version < JOURNAL_SCHEMA_VERSION; ++version)
            for (const char *sql : MIGRATIONS[version].statements)
                if (sql) exec(sql);
        exec(("PRAGMA user_version = " + std::to_string(JOURNAL_SCHEMA_VERSION)).c_str());
        exec("COMMIT");
    } catch (...) {
        // rollback_tx_ is not prepared yet at this point. The result is ignored so that the first
        // error is the one reported.
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

// Reads the connection's last error, so it must be called before another SQLite call replaces it.
// The text is built before the throw unwinds any Reset.
void Journal::fail(const char *what) {
    throw JournalError(std::string("diário: ") + what + ": " + sqlite3_errmsg(db_));
}

void Journal::exec(const char *sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail(sql);
}

// The caller owns the statement and must finalize it, or list it in finalize_all().
sqlite3_stmt *Journal::prepare(const char *sql) {
    sqlite3_stmt *s = nullptr;
    if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK) fail("prepare");
    return s;
}

// For statements that return no rows: SQLITE_ROW would count as a failure too.
void Journal::run(sqlite3_stmt *statement, const char *what) {
    Reset reset{statement};
    if (sqlite3_step(statement) != SQLITE_DONE) fail(what);
}

// Not to be nested, since SQLite refuses a BEGIN inside a transaction. A failed BEGIN leaves
// nothing to roll back and so stays outside the try.
void Journal::in_transaction(const std::function<void()> &body) {
    run(begin_tx_, "BEGIN");
    try {
        body();
        run(commit_tx_, "COMMIT");
    } catch (...) {
        // Stepped directly rather than through run(), whose own exception would hide the one being
        // passed on. SQLite may have rolled back by itself already, and then this step fails
        // harmlessly.
        sqlite3_step(rollback_tx_);
        sqlite3_reset(rollback_tx_);
        throw;
    }
}

std::int64_t Journal::begin(int checkout, int session, std::string_view method, const std::string &arguments_json,
                            const CallKey &key) {
    std::lock_guard lock(mutex_);
    Reset reset{insert_};
    sqlite3_bind_int(insert_, 1, checkout);
    sqlite3_bind_int(insert_, 2, session);
    sqlite3_bind_text(insert_, 3, method.data(), static_cast<int>(method.size()), SQLITE_STATIC);
    sqlite3_bind_text(insert_, 4, arguments_json.data(), static_cast<int>(arguments_json.size()), SQLITE_STATIC);
    sqlite3_bind_int64(insert_, 5, now_ms());
    // Left unbound, the key is NULL and falls outside the unique index, so a checkout can have
    // many calls without one. Bound as an empty string, the second such call would be refused.
    if (!key.key.empty())
        sqlite3_bind_text(insert_, 6, key.key.data(), static_cast<int>(key.key.size()), SQLITE_STATIC);
    sqlite3_bind_text(insert_, 7, key.fingerprint.data(), static_cast<int>(key.fingerprint.size()), SQLITE_STATIC);
    // A key this checkout has already used breaks the unique index and ends here as a
    // JournalError.
    if (sqlite3_step(insert_) != SQLITE_DONE) fail("insert");
    // Still under the lock, or another thread's insert could change the id returned.
    return sqlite3_last_insert_rowid(db_);
}

void Journal::resend(std::int64_t id, int session) {
    std::lock_guard lock(mutex_);
    in_transaction([&] {
        // The old session is copied out before the update overwrites it. A call sent under 12,
        // then 34, then 56 ends with 12 and 34 in sessoes_anteriores and 56 in its row.
        sqlite3_bind_int64(keep_session_, 1, id);
        run(keep_session_, "insert");
        sqlite3_bind_int(new_session_, 1, session);
        sqlite3_bind_int64(new_session_, 2, id);
        run(new_session_, "update");
    });
}

// Stores a batch of replies as one transaction and makes it durable with one sync, so the cost of
// the disk is shared. Replies count as durable only once this returns: if the sync throws, the
// rows are already committed.
void Journal::commit_replies(const std::vector<FinishedCall> &calls) {
    if (calls.empty()) return;
    {
        std::lock_guard lock(mutex_);
        in_transaction([&] {
            const std::int64_t now = now_ms();
            for (const FinishedCall &c : calls) {
                // One per call, so that the bindings of one reply are gone before the next is
                // bound.
                Reset reset{update_};
                sqlite3_bind_text(update_, 1, c.reply.data(), static_cast<int>(c.reply.size()), SQLITE_STATIC);
                sqlite3_bind_text(update_, 2, c.code.data(), static_cast<int>(c.code.size()), SQLITE_STATIC);
                sqlite3_bind_int64(update_, 3, now);
                sqlite3_bind_int(update_, 4, c.notes.session);
                sqlite3_bind_text(update_, 5, c.notes.recovery.data(), static_cast<int>(c.notes.recovery.size()),
                                  SQLITE_STATIC);
                sqlite3_bind_int(update_, 6, c.notes.busy_retries);
                sqlite3_bind_int64(update_, 7, c.id);
                if (sqlite3_step(update_) != SQLITE_DONE) fail("update");
                // Marked in the same transaction as the reply, so that no crash can leave a stored
                // document that the archive does not know it lacks.
                if (c.archive_pending) {
                    sqlite3_bind_int64(mark_pending_, 1, c.id);
                    run(mark_pending_, "insert");
                }
            }
        });
    }
    // mutex_ is released by now, so other threads can use the connection while the disk works.
    sync_log();
}

void Journal::finish(std::int64_t id, const std::string &reply, const std::string &code, const CallNotes &notes,
                     bool archive_pending) {
    commit_replies({FinishedCall{id, reply, code, notes, archive_pending}});
}

void Journal::sync_log() {
    // The log's frames of every commit so far are written: one sync of the
    // log file makes them durable, as SQLite's own sync at a commit would.
    // A checkpoint syncs the log before copying it, so that frames it
    // copies and later overwrites were synced already.
    std::lock_guard lock(sync_mutex_);
    // Opened at the first sync and kept until the destructor. fdatasync works on the file, not the
    // descriptor, so it covers what SQLite wrote through its own.
    if (wal_fd_ < 0) {
        wal_fd_ = ::open(wal_path_.c_str(), O_RDONLY | O_CLOEXEC);
        if (wal_fd_ < 0)
            throw JournalError("diário: abrir " + wal_path_ + " para sincronizar: " + std::strerror(errno));
    }
    if (::fdatasync(wal_fd_) != 0) throw JournalError("diário: fdatasync " + wal_path_ + ": " + std::strerror(errno));
}

// Taking a call off the list also ends its protection from prune().
void Journal::archived(const std::vector<std::int64_t> &ids) {
    if (ids.empty()) return;
    std::lock_guard lock(mutex_);
    in_transaction([&] {
        for (const std::int64_t id : ids) {
            sqlite3_bind_int64(archived_, 1, id);
            run(archived_, "update");
        }
    });
}

std::vector<JournalEntry> Journal::entries(sqlite3_stmt *select) {
    Reset reset{select};
    std::vector<JournalEntry> out;
    // The statement's parameters, if any, must be bound before this call.
    int rc = 0;
    while ((rc = sqlite3_step(select)) == SQLITE_ROW) out.push_back(read_entry(select));
    if (rc != SQLITE_DONE) fail("select");
    return out;
}

std::vector<JournalEntry> Journal::archive_pending() {
    std::lock_guard lock(mutex_);
    return entries(pending_);
}

std::vector<JournalEntry> Journal::unsettled_fiscal_calls() {
    std::lock_guard lock(mutex_);
    return entries(unsettled_);
}

void Journal::checkpoint_if_due() {
    std::lock_guard lock(mutex_);
    // The count is that of the last commit. A passive checkpoint waits for no one and may leave
    // pages uncopied; if the log then goes on growing, the next commit's hook reports its full
    // length again and another attempt follows.
    if (wal_pages_ < 1000) return;
    exec("PRAGMA wal_checkpoint(PASSIVE)");
    wal_pages_ = 0;
}

// Serves the selects with a single integer parameter. Stepping stops at the first row, and the
// entry is copied out before Reset runs.
std::optional<JournalEntry> Journal::entry_for(sqlite3_stmt *select, int value) {
    std::lock_guard lock(mutex_);
    Reset reset{select};
    sqlite3_bind_int(select, 1, value);
    const int rc = sqlite3_step(select);
    if (rc == SQLITE_ROW) return read_entry(select);
    if (rc != SQLITE_DONE) fail("select");
    return std::nullopt;
}

std::optional<JournalEntry> Journal::last_call(int checkout) { return entry_for(last_, checkout); }

std::optional<JournalEntry> Journal::by_session(int session) { return entry_for(session_, session); }

// The unique index on checkout and key allows one row at most. An empty key finds nothing, since
// begin() stores such calls with NULL.
std::optional<JournalEntry> Journal::by_key(int checkout, const std::string &key) {
    std::lock_guard lock(mutex_);
    Reset reset{key_};
    sqlite3_bind_int(key_, 1, checkout);
    sqlite3_bind_text(key_, 2, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
    const int rc = sqlite3_step(key_);
    if (rc == SQLITE_ROW) return read_entry(key_);
    if (rc != SQLITE_DONE) fail("select");
    return std::nullopt;
}

std::vector<JournalEntry> Journal::fiscal_replies() {
    std::lock_guard lock(mutex_);
    // Prepared for this one use and absent from finalize_all(), so both ways out must finalize it.
    sqlite3_stmt *s = prepare(
        select_entries("WHERE estado = 'respondida' AND codigo IN ('06000', '07000') ORDER BY id").c_str());
    try {
        std::vector<JournalEntry> out = entries(s);
        sqlite3_finalize(s);
        return out;
    } catch (...) {
        sqlite3_finalize(s);
        throw;
    }
}

// Gives (checkout, session) pairs from the oldest call to the newest, a call's earlier sessions
// before its last. per_checkout counts calls, not pairs: one call sent under 12, 34 and 56 gives
// three.
std::vector<std::pair<int, int>> Journal::recent_sessions(int per_checkout) {
    std::lock_guard lock(mutex_);
    sqlite3_stmt *s = prepare(
        "WITH recentes AS (SELECT id, caixa, sessao FROM (SELECT id, caixa, sessao,"
        " ROW_NUMBER() OVER (PARTITION BY caixa ORDER BY id DESC) AS n FROM chamadas) WHERE n <= ?)"
        " SELECT caixa, sessao FROM (SELECT r.id, 0 AS ordem, a.rowid AS tentativa, r.caixa, a.sessao"
        " FROM recentes r JOIN sessoes_anteriores a ON a.chamada = r.id"
        " UNION ALL SELECT id, 1, 0, caixa, sessao FROM recentes) ORDER BY id, ordem, tentativa");
    std::vector<std::pair<int, int>> out;
    sqlite3_bind_int(s, 1, per_checkout);
    int rc = 0;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) out.emplace_back(sqlite3_column_int(s, 0), sqlite3_column_int(s, 1));
    sqlite3_finalize(s);
    if (rc != SQLITE_DONE) fail("select");
    return out;
}

// Free pages are left out because a DELETE only moves pages to the free list; counted in, the size
// would not fall during prune()'s loop. With 1000 pages of 4096 bytes, 200 of them free, the
// result is 3276800.
long long Journal::used_bytes() {
    auto pragma = [&](const char *sql) {
        sqlite3_stmt *s = prepare(sql);
        long long value = sqlite3_step(s) == SQLITE_ROW ? sqlite3_column_int64(s, 0) : 0;
        sqlite3_finalize(s);
        return value;
    };
    return (pragma("PRAGMA page_count") - pragma("PRAGMA freelist_count")) * pragma("PRAGMA page_size");
}

void Journal::prune() {
    std::lock_guard lock(mutex_);
    // Both deletes spare calls awaiting the archive, interrupted fiscal calls and each checkout's
    // latest 100. The last rule also keeps the table's highest id, so SQLite, which takes the
    // highest plus one, does not give a deleted call's id to a new one.
    const std::string UNPROTECTED =
        std::string(
            " id NOT IN (SELECT chamada FROM arquivo_pendente) AND NOT (estado = 'interrompida' AND metodo IN ") +
        FISCAL_METHODS +
        ") AND id NOT IN (SELECT id FROM (SELECT id, ROW_NUMBER() OVER (PARTITION BY caixa ORDER BY id DESC) AS n"
        " FROM chamadas) WHERE n <= 100)";
    // Widened before multiplying: 30 days are 2592000000 ms, more than 32 bits hold with a sign.
    const std::int64_t cutoff = now_ms() - static_cast<std::int64_t>(limits_.days) * 86400 * 1000;
    sqlite3_stmt *s = prepare((std::string("DELETE FROM chamadas WHERE recebida_ms < ? AND") + UNPROTECTED).c_str());
    sqlite3_bind_int64(s, 1, cutoff);
    const int rc = sqlite3_step(s);
    sqlite3_finalize(s);
    if (rc != SQLITE_DONE) fail("prune");

    const long long limit = limits_.megabytes * 1024 * 1024;
    // With 1000 calls a round deletes up to 100; with 5, the division gives 0 and MAX makes it 1.
    // The size is measured again after each round.
    while (used_bytes() > limit) {
        // The oldest tenth of what may go, at least one call, per round.
        sqlite3_stmt *d = prepare((std::string("DELETE FROM chamadas WHERE id IN (SELECT id FROM chamadas WHERE") +
                                   UNPROTECTED + " ORDER BY id LIMIT MAX(1, (SELECT COUNT(*) FROM chamadas) / 10))")
                                      .c_str());
        const int drc = sqlite3_step(d);
        sqlite3_finalize(d);
        if (drc != SQLITE_DONE) fail("prune");
        // Without this the loop would not end when the protected calls alone exceed the limit.
        if (sqlite3_changes(db_) == 0) break;  // only protected calls left
    }
    // No foreign key does this. A session row left behind could be the highest match in
    // by_session(), pointing at a deleted call and hiding an older one that still exists.
    exec("DELETE FROM sessoes_anteriores WHERE chamada NOT IN (SELECT id FROM chamadas)");
    // Comes last, to return the pages freed by all the deletes above; it works because auto_vacuum
    // was set to INCREMENTAL.
    exec("PRAGMA incremental_vacuum");
}

}  // namespace ziduve::hub
