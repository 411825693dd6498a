// SQLite as a key-value store: one table kv(key TEXT PRIMARY KEY, value
// TEXT) WITHOUT ROWID, so that the primary key's b-tree holds the values
// and key order is byte order (BINARY collation). The file runs in WAL mode
// with synchronous=NORMAL: a commit appends to the write-ahead log without
// syncing it, and only checkpoints sync, which is what "no sync per write"
// means for the other stores too (their flushes and compactions sync). The
// page cache is left at its default size, and statements are prepared once
// and reused.
//
// Put is one autocommit INSERT per record; the batched form is one
// transaction around all records. case_sensitive_like is on, so that LIKE
// tests bytes as the other stores' scans do.
//
// The second variant adds an FTS5 table with the trigram tokenizer (case
// sensitive) that holds a copy of each key and value, kept by triggers on
// kv, and answers the value-contains scan with MATCH instead of LIKE.
#include <sqlite3.h>

#include <string>

#include "bench/compare/store.h"

namespace db::bench {
namespace {

constexpr const char* kSchema =
    "PRAGMA journal_mode=WAL;"
    "PRAGMA synchronous=NORMAL;"
    "PRAGMA case_sensitive_like=ON;"
    "CREATE TABLE IF NOT EXISTS kv(key TEXT PRIMARY KEY NOT NULL, value TEXT NOT NULL)"
    " WITHOUT ROWID;";

// The driver's keys are unique, so only the insert trigger runs; the update
// trigger keeps the copy right for a store that sets a key twice.
constexpr const char* kTrigramSchema =
    "CREATE VIRTUAL TABLE IF NOT EXISTS kv_text USING"
    " fts5(key UNINDEXED, value, tokenize='trigram case_sensitive 1');"
    "CREATE TRIGGER IF NOT EXISTS kv_text_insert AFTER INSERT ON kv BEGIN"
    " INSERT INTO kv_text(key, value) VALUES (new.key, new.value); END;"
    "CREATE TRIGGER IF NOT EXISTS kv_text_update AFTER UPDATE ON kv BEGIN"
    " UPDATE kv_text SET value = new.value WHERE key = old.key; END;";

std::string_view Column(sqlite3_stmt* stmt, int i) {
  return std::string_view(static_cast<const char*>(sqlite3_column_blob(stmt, i)),
                          static_cast<std::size_t>(sqlite3_column_bytes(stmt, i)));
}

void Bind(sqlite3_stmt* stmt, int i, std::string_view text) {
  sqlite3_bind_text(stmt, i, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
}

// The least text above every text that begins with prefix ("user:" gives
// "user;"); empty when there is none (a prefix of 0xff bytes only).
std::string PrefixEnd(std::string_view prefix) {
  std::string end(prefix);
  while (!end.empty() && static_cast<unsigned char>(end.back()) == 0xff) end.pop_back();
  if (!end.empty()) end.back() = static_cast<char>(static_cast<unsigned char>(end.back()) + 1);
  return end;
}

class SqliteStore : public Store {
 public:
  explicit SqliteStore(bool with_trigram_index) : trigram_(with_trigram_index) {}
  ~SqliteStore() override { (void)Close(); }

  Status Open(const std::string& dir) override {
    if (sqlite3_open((dir + "/kv.sqlite").c_str(), &db_) != SQLITE_OK) return Failed("open");
    if (Status s = Exec(kSchema); !s.ok()) return s;
    if (trigram_) {
      if (Status s = Exec(kTrigramSchema); !s.ok()) return s;
    }
    const std::string contains =
        trigram_ ? "SELECT key, value FROM kv_text WHERE kv_text MATCH ?1"
                 : "SELECT key, value FROM kv WHERE value LIKE ?1";
    if (Status s = Prepare("INSERT INTO kv(key, value) VALUES (?1, ?2)"
                           " ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                           &put_);
        !s.ok()) {
      return s;
    }
    if (Status s = Prepare("SELECT value FROM kv WHERE key = ?1", &get_); !s.ok()) return s;
    if (Status s = Prepare("SELECT key, value FROM kv WHERE key >= ?1 AND key < ?2"
                           " ORDER BY key LIMIT ?3",
                           &range_);
        !s.ok()) {
      return s;
    }
    if (Status s = Prepare("SELECT key, value FROM kv WHERE key >= ?1 ORDER BY key LIMIT ?2",
                           &range_open_);
        !s.ok()) {
      return s;
    }
    return Prepare(contains, &contains_);
  }

  Status Close() override {
    if (db_ == nullptr) return Status::OK();
    for (sqlite3_stmt** stmt : {&put_, &get_, &range_, &range_open_, &contains_}) {
      sqlite3_finalize(*stmt);
      *stmt = nullptr;
    }
    const int rc = sqlite3_close(db_);
    db_ = nullptr;
    return rc == SQLITE_OK ? Status::OK() : Status::Error("sqlite close: " + std::to_string(rc));
  }

  Status Put(const SampleRecord& record) override {
    Bind(put_, 1, record.key);
    Bind(put_, 2, record.value);
    const int rc = sqlite3_step(put_);
    sqlite3_reset(put_);
    return rc == SQLITE_DONE ? Status::OK() : Failed("insert");
  }

  bool HasBatch() const override { return true; }
  Status PutBatched(const std::vector<SampleRecord>& records) override {
    if (Status s = Exec("BEGIN"); !s.ok()) return s;
    for (const SampleRecord& r : records) {
      if (Status s = Put(r); !s.ok()) {
        (void)Exec("ROLLBACK");
        return s;
      }
    }
    return Exec("COMMIT");
  }

  Status Get(std::string_view key, std::string* value, bool* found) override {
    Bind(get_, 1, key);
    const int rc = sqlite3_step(get_);
    *found = rc == SQLITE_ROW;
    if (*found) value->assign(Column(get_, 0));
    sqlite3_reset(get_);
    return rc == SQLITE_ROW || rc == SQLITE_DONE ? Status::OK() : Failed("select");
  }

  Status ScanPrefix(std::string_view prefix, std::size_t limit, const RowFn& row) override {
    const std::string end = PrefixEnd(prefix);
    sqlite3_stmt* stmt = end.empty() ? range_open_ : range_;
    Bind(stmt, 1, prefix);
    if (!end.empty()) Bind(stmt, 2, end);
    sqlite3_bind_int64(stmt, end.empty() ? 2 : 3, limit == 0 ? -1 : static_cast<int64_t>(limit));
    return StepRows(stmt, row);
  }

  Status ScanValueContains(std::string_view needle, const RowFn& row) override {
    // A trigram MATCH of a quoted string finds the rows holding it as a
    // substring, as LIKE with % on both sides does.
    const char quote = trigram_ ? '"' : '%';
    std::string pattern(1, quote);
    pattern.append(needle).push_back(quote);
    Bind(contains_, 1, pattern);
    return StepRows(contains_, row);
  }

  bool HasCompact() const override { return true; }
  Status Compact() override {
    if (Status s = Exec("VACUUM"); !s.ok()) return s;
    return Exec("PRAGMA wal_checkpoint(TRUNCATE)");
  }

 private:
  Status StepRows(sqlite3_stmt* stmt, const RowFn& row) {
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) row(Column(stmt, 0), Column(stmt, 1));
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    return rc == SQLITE_DONE ? Status::OK() : Failed("select");
  }

  Status Exec(const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) == SQLITE_OK) return Status::OK();
    std::string message = std::string("sqlite exec: ") + (err != nullptr ? err : "error");
    sqlite3_free(err);
    return Status::Error(message);
  }

  Status Prepare(const std::string& sql, sqlite3_stmt** stmt) {
    return sqlite3_prepare_v2(db_, sql.c_str(), -1, stmt, nullptr) == SQLITE_OK ? Status::OK()
                                                                                 : Failed("prepare");
  }

  Status Failed(const char* op) {
    return Status::Error(std::string("sqlite ") + op + ": " +
                         (db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory"));
  }

  const bool trigram_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* put_ = nullptr;
  sqlite3_stmt* get_ = nullptr;
  sqlite3_stmt* range_ = nullptr;       // prefix with an upper bound
  sqlite3_stmt* range_open_ = nullptr;  // prefix without one
  sqlite3_stmt* contains_ = nullptr;
};

}  // namespace

std::unique_ptr<Store> NewSqliteStore(bool with_trigram_index) {
  return std::make_unique<SqliteStore>(with_trigram_index);
}

}  // namespace db::bench
