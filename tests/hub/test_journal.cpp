// The journal on a real SQLite file: pruning by age and by size, calls left
// under way, and files of an earlier layout brought up to date.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include "journal.h"
#include "scratch_dir.h"

namespace ziduve::test {
namespace {

// Gives -1 when the query cannot run, so a missing file or table never passes for an empty one.
// The where text goes into the SQL as it is, and the default "1" matches each row.
long long count_rows(const std::string &path, const char *where = "1") {
    sqlite3 *db = nullptr;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    sqlite3_stmt *s = nullptr;
    sqlite3_prepare_v2(db, (std::string("SELECT COUNT(*) FROM chamadas WHERE ") + where).c_str(), -1, &s, nullptr);
    const long long n = sqlite3_step(s) == SQLITE_ROW ? sqlite3_column_int64(s, 0) : -1;
    sqlite3_finalize(s);
    sqlite3_close(db);
    return n;
}

// Makes calls look old by moving recebida_ms back, in milliseconds: 60 days are 5,184,000,000,
// more than 32 bits hold, hence the LL. The tests call it between two journal scopes, while no
// Journal of theirs has the file open.
void age_rows(const std::string &path, const char *where, long long days) {
    sqlite3 *db = nullptr;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    const std::string sql = "UPDATE chamadas SET recebida_ms = recebida_ms - " + std::to_string(days * 86400000LL) +
                            " WHERE " + where;
    sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
    sqlite3_close(db);
}

TEST(HubJournal, PrunedByAgeAndSizeKeepingEachCheckoutsLastHundred) {
    ScratchDir dir;
    const std::string path = dir.file("diario.db");
    const std::string big(100 * 1024, 'x');
    {
        hub::Journal journal(path, {.days = 30, .megabytes = 16});
        // 300 documents of 100 KiB come to about 29 MiB, well over the 16 MB allowed, so pruning
        // by size has to remove some of sessions 1000 to 1299.
        for (int i = 0; i < 300; ++i) {
            const auto id = journal.begin(1, 1000 + i, "enviardadosvenda", "{\"dados_venda\":\"" + big + "\"}");
            journal.finish(id, "reply", "06000");
        }
        // Tiny calls, sessions 5000 to 5149: this checkout loses rows by age, not for its own
        // weight.
        for (int i = 0; i < 150; ++i) journal.finish(journal.begin(2, 5000 + i, "consultarsat", "{}"), "r", "08000");
    }
    // Checkout 2's first fifty calls are two months old.
    age_rows(path, "caixa = 2 AND sessao < 5050", 60);
    {
        hub::Journal journal(path, {.days = 30, .megabytes = 16});
        journal.prune();
        EXPECT_EQ(journal.last_call(1)->session, 1299);
        EXPECT_EQ(journal.last_call(2)->session, 5149);
    }
    EXPECT_EQ(count_rows(path, "caixa = 2"), 100);  // the old fifty went
    const long long first = count_rows(path, "caixa = 1");
    EXPECT_GE(first, 100);  // never below the last hundred
    EXPECT_LT(first, 170);  // 16 MB hold at most about 160 of these calls
    // Sessions 1200 to 1299 are the last hundred; finding all of them shows that the calls removed
    // were the oldest.
    EXPECT_EQ(count_rows(path, "caixa = 1 AND sessao >= 1200"), 100);
    // Without giving pages back the file would stay above the 29 MiB written to it. It is measured
    // once the journal's scope has closed.
    EXPECT_LT(std::filesystem::file_size(path), 24u * 1024 * 1024) << "freed pages go back to the file system";
}

TEST(HubJournal, CallsLeftUnderWayAreMarkedInterruptedAtOpen) {
    ScratchDir dir;
    const std::string path = dir.file("diario.db");
    {
        hub::Journal journal(path, {});
        journal.finish(journal.begin(3, 11, "consultarsat", "{}"), "000011|08000|ok||", "08000");
        journal.begin(3, 12, "enviardadosvenda", "{}");  // the process dies here
    }
    hub::Journal reopened(path, {});
    // Session 11 had its reply and is not counted; session 12 was begun without a finish.
    EXPECT_EQ(reopened.interrupted_at_open(), 1);
    const auto last = reopened.last_call(3);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->session, 12);
    EXPECT_EQ(last->state, "interrompida");
    // An interrupted call has no reply at all, which differs from an empty one.
    EXPECT_FALSE(last->reply);
    EXPECT_EQ(reopened.by_session(11)->reply, "000011|08000|ok||");
}

TEST(HubJournal, EverySessionOfACallFindsItAndPendingOrUnsettledCallsOutliveThePruning) {
    ScratchDir dir;
    const std::string path = dir.file("diario.db");
    {
        hub::Journal journal(path, {.days = 30, .megabytes = 512});
        // A sale resent twice: every session names it, the last one answers.
        const auto sale = journal.begin(1, 501, "enviardadosvenda", "{}");
        // A resend adds a session to the same call instead of beginning another, so the id from
        // begin stays good for the commit below.
        journal.resend(sale, 502);
        journal.resend(sale, 503);
        const auto query = journal.begin(1, 601, "consultarsat", "{}");
        // Both replies go in one batch. The last value of each entry decides whether the call then
        // waits in archive_pending: the sale does, the query does not.
        journal.commit_replies(
            {{sale, "000503|06000|ok", "06000", {.recovery = "", .busy_retries = 2, .session = 503}, true},
             {query, "000601|08000|ok", "08000", {}, false}});
        for (const int session : {501, 502, 503}) {
            const auto found = journal.by_session(session);
            ASSERT_TRUE(found) << session;
            EXPECT_EQ(found->id, sale);
            // Whichever session is asked for, the call reports the one that answered: looking up
            // 501 gives session 503.
            EXPECT_EQ(found->session, 503);
            EXPECT_EQ(found->sessions, (std::vector<int>{501, 502, 503}));
        }
        EXPECT_EQ(journal.by_session(601)->sessions, std::vector<int>{601});
        std::vector<int> recent;
        // Lists sessions, not calls: two calls yield four entries, oldest first.
        for (const auto &[checkout, session] : journal.recent_sessions(100)) recent.push_back(session);
        EXPECT_EQ(recent, (std::vector<int>{501, 502, 503, 601}));
        ASSERT_EQ(journal.archive_pending().size(), 1u);
        EXPECT_EQ(journal.archive_pending()[0].id, sale);
        // A sale left under way by a crash.
        journal.begin(2, 700, "enviardadosvenda", "{}");
        // A hundred newer calls of each checkout, so that the old ones may go.
        for (int i = 0; i < 100; ++i) {
            journal.finish(journal.begin(1, 1000 + i, "consultarsat", "{}"), "r", "08000");
            journal.finish(journal.begin(2, 2000 + i, "consultarsat", "{}"), "r", "08000");
        }
    }
    // The hundred newer calls of each checkout start at 1000 and 2000, so this ages just the sale,
    // the query and the unfinished sale, past the 30 days allowed.
    age_rows(path, "sessao < 1000", 60);
    {
        hub::Journal journal(path, {.days = 30, .megabytes = 512});
        // The sale of session 700 alone: the resent one has its reply, and its wait for the
        // archive does not make it unsettled.
        ASSERT_EQ(journal.unsettled_fiscal_calls().size(), 1u);
        journal.prune();
        EXPECT_TRUE(journal.by_session(502)) << "its document awaits the archive";
        EXPECT_FALSE(journal.by_session(601)) << "an old query goes";
        EXPECT_TRUE(journal.by_session(700)) << "an unsettled sale stays";
        // Lifts the hold on the resent sale, so the same prune that spared it before now removes
        // it, together with its earlier sessions.
        journal.archived({journal.by_session(503)->id});
        EXPECT_TRUE(journal.archive_pending().empty());
        journal.prune();
        EXPECT_FALSE(journal.by_session(502)) << "archived, it goes";
        EXPECT_FALSE(journal.by_session(503));
    }
    EXPECT_EQ(count_rows(path, "sessao = 700"), 1);
}

// Opens read-only, so that looking at the version cannot change the file. A failure gives -1,
// distinct from 0, which is a real version here.
int user_version(const std::string &path) {
    sqlite3 *db = nullptr;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt *s = nullptr;
    sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &s, nullptr);
    const int version = sqlite3_step(s) == SQLITE_ROW ? sqlite3_column_int(s, 0) : -1;
    sqlite3_finalize(s);
    sqlite3_close(db);
    return version;
}

// A journal file made from a checked-in dump (and any statements behind it).
std::string journal_from_dump(const ScratchDir &dir, const std::string &dump, const std::string &then = "") {
    const std::string path = dir.file("diario.db");
    sqlite3 *db = nullptr;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    const std::string sql = read_file(std::string(ZIDUVE_HUB_GOLDEN_DIR) + "/" + dump) + then;
    char *error = nullptr;
    // The message stays null on success, hence the fallback before it is streamed; when set,
    // SQLite allocated it and sqlite3_free must release it.
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
    sqlite3_free(error);
    sqlite3_close(db);
    return path;
}

TEST(HubJournal, AFileOfTheFirstLayoutIsMigratedWithItsCallsIntact) {
    ScratchDir dir;
    const std::string path = journal_from_dump(dir, "diario-v0.sql");
    // Makes sure the dump really starts at version 0; otherwise the migration would not be
    // exercised.
    ASSERT_EQ(user_version(path), 0);
    {
        hub::Journal journal(path, {});
        EXPECT_EQ(journal.version_at_open(), 0);
        EXPECT_EQ(journal.interrupted_at_open(), 1);  // the cancellation left under way
        const auto sale = journal.by_session(102);
        ASSERT_TRUE(sale);
        EXPECT_EQ(sale->checkout, 1);
        EXPECT_EQ(sale->method, "enviardadosvenda");
        EXPECT_EQ(sale->state, "respondida");
        EXPECT_EQ(sale->reply.value_or("").substr(0, 13), "000102|06000|");
        // Rows older than these columns read as an empty recovery and zero retries.
        EXPECT_EQ(sale->recovery, "");
        EXPECT_EQ(sale->busy_retries, 0);
        EXPECT_EQ(journal.last_call(2)->state, "interrompida");
        EXPECT_EQ(journal.last_call(1)->session, 102);

        // The new columns take what the hub writes now.
        const auto id = journal.begin(1, 103, "enviardadosvenda", "{}");
        // Begun as session 103 and answered as 105: the session given to finish becomes the call's
        // own, as the lookups below expect.
        journal.finish(id, "000105|06000|ok", "06000", {.recovery = "recuperada", .busy_retries = 2, .session = 105});
        const auto last = journal.last_call(1);
        EXPECT_EQ(last->session, 105);
        EXPECT_EQ(last->recovery, "recuperada");
        EXPECT_EQ(last->busy_retries, 2);
    }
    EXPECT_EQ(user_version(path), hub::JOURNAL_SCHEMA_VERSION);
    {
        hub::Journal reopened(path, {});
        // version_at_open tells what was found before any migration, so the current number here
        // means the first open had stored it.
        EXPECT_EQ(reopened.version_at_open(), hub::JOURNAL_SCHEMA_VERSION);
        EXPECT_EQ(reopened.by_session(105)->recovery, "recuperada");
    }
    // Four calls from the dump and the one begun above: migrating neither lost nor doubled a row.
    EXPECT_EQ(count_rows(path), 5);
}

TEST(HubJournal, AFileOfANewerLayoutIsRefusedAndLeftAsItWas) {
    ScratchDir dir;
    const std::string newer = std::to_string(hub::JOURNAL_SCHEMA_VERSION + 1);
    // The tables keep the first layout and only the number claims to be newer, so the refusal must
    // come from the number.
    const std::string path = journal_from_dump(dir, "diario-v0.sql", "PRAGMA user_version = " + newer + ";");
    try {
        hub::Journal journal(path, {});
        ADD_FAILURE() << "a newer file was opened";
    } catch (const hub::JournalError &e) {
        EXPECT_NE(std::string(e.what()).find("versão " + newer), std::string::npos) << e.what();
    }
    EXPECT_EQ(user_version(path), hub::JOURNAL_SCHEMA_VERSION + 1);
    // An accepted open would have turned this call into "interrompida"; still finding it under way
    // shows that the version is checked before calls are marked.
    EXPECT_EQ(count_rows(path, "estado = 'em_curso'"), 1) << "nothing was changed in it";
}

}  // namespace
}  // namespace ziduve::test
