// LMDB with one unnamed database in default (memcmp) key order, a 64 GiB
// map (address space only; the file grows as pages are used) and
// MDB_NOSYNC, so that a commit returns once its pages are written to the
// operating system without flushing them to the device: the same promise
// as the others' "no sync per write". Put is one write transaction per
// record; the batched form is one write transaction for all records.
// Reads open a read-only transaction per operation, as an embedder serving
// separate requests would.
#include <lmdb.h>

#include <string>

#include "bench/compare/store.h"

namespace db::bench {
namespace {

constexpr std::size_t kMapBytes = std::size_t{64} << 30;

Status Failed(const char* op, int rc) {
  return Status::Error(std::string("lmdb ") + op + ": " + mdb_strerror(rc));
}

std::string_view View(const MDB_val& v) {
  return std::string_view(static_cast<const char*>(v.mv_data), v.mv_size);
}

MDB_val Val(std::string_view s) { return MDB_val{s.size(), const_cast<char*>(s.data())}; }

class LmdbStore : public Store {
 public:
  ~LmdbStore() override { (void)Close(); }

  Status Open(const std::string& dir) override {
    int rc = mdb_env_create(&env_);
    if (rc == 0) rc = mdb_env_set_mapsize(env_, kMapBytes);
    if (rc == 0) rc = mdb_env_open(env_, dir.c_str(), MDB_NOSYNC, 0644);
    if (rc != 0) {
      if (env_ != nullptr) mdb_env_close(env_);
      env_ = nullptr;
      return Failed("open", rc);
    }
    MDB_txn* txn = nullptr;
    rc = mdb_txn_begin(env_, nullptr, 0, &txn);
    if (rc == 0) rc = mdb_dbi_open(txn, nullptr, 0, &dbi_);
    if (rc == 0) return (rc = mdb_txn_commit(txn)) == 0 ? Status::OK() : Failed("open db", rc);
    if (txn != nullptr) mdb_txn_abort(txn);
    return Failed("open db", rc);
  }

  Status Close() override {
    if (env_ == nullptr) return Status::OK();
    mdb_env_close(env_);
    env_ = nullptr;
    return Status::OK();
  }

  Status Put(const SampleRecord& record) override {
    MDB_txn* txn = nullptr;
    int rc = mdb_txn_begin(env_, nullptr, 0, &txn);
    if (rc != 0) return Failed("begin", rc);
    MDB_val k = Val(record.key), v = Val(record.value);
    rc = mdb_put(txn, dbi_, &k, &v, 0);
    if (rc != 0) {
      mdb_txn_abort(txn);
      return Failed("put", rc);
    }
    rc = mdb_txn_commit(txn);
    return rc == 0 ? Status::OK() : Failed("commit", rc);
  }

  bool HasBatch() const override { return true; }
  Status PutBatched(const std::vector<SampleRecord>& records) override {
    MDB_txn* txn = nullptr;
    int rc = mdb_txn_begin(env_, nullptr, 0, &txn);
    if (rc != 0) return Failed("begin", rc);
    for (const SampleRecord& r : records) {
      MDB_val k = Val(r.key), v = Val(r.value);
      if ((rc = mdb_put(txn, dbi_, &k, &v, 0)) != 0) {
        mdb_txn_abort(txn);
        return Failed("put", rc);
      }
    }
    rc = mdb_txn_commit(txn);
    return rc == 0 ? Status::OK() : Failed("commit", rc);
  }

  Status Get(std::string_view key, std::string* value, bool* found) override {
    MDB_txn* txn = nullptr;
    int rc = mdb_txn_begin(env_, nullptr, MDB_RDONLY, &txn);
    if (rc != 0) return Failed("begin", rc);
    MDB_val k = Val(key), v;
    rc = mdb_get(txn, dbi_, &k, &v);
    *found = rc == 0;
    if (*found) value->assign(View(v));
    mdb_txn_abort(txn);
    return rc == 0 || rc == MDB_NOTFOUND ? Status::OK() : Failed("get", rc);
  }

  Status ScanPrefix(std::string_view prefix, std::size_t limit, const RowFn& row) override {
    MDB_val k = Val(prefix), v;
    return Walk(&k, MDB_SET_RANGE, [&](const MDB_val& key, const MDB_val& val, std::size_t seen) {
      if (!View(key).starts_with(prefix)) return false;
      row(View(key), View(val));
      return limit == 0 || seen + 1 < limit;
    }, &v);
  }

  Status ScanValueContains(std::string_view needle, const RowFn& row) override {
    MDB_val k, v;
    return Walk(&k, MDB_FIRST, [&](const MDB_val& key, const MDB_val& val, std::size_t) {
      if (ContainsBytes(View(val), needle)) row(View(key), View(val));
      return true;
    }, &v);
  }

 private:
  // Runs a cursor from its first position (op) while visit gives true; the
  // third argument of visit counts the entries visited before.
  template <typename Visit>
  Status Walk(MDB_val* k, MDB_cursor_op op, const Visit& visit, MDB_val* v) {
    MDB_txn* txn = nullptr;
    int rc = mdb_txn_begin(env_, nullptr, MDB_RDONLY, &txn);
    if (rc != 0) return Failed("begin", rc);
    MDB_cursor* cursor = nullptr;
    if ((rc = mdb_cursor_open(txn, dbi_, &cursor)) != 0) {
      mdb_txn_abort(txn);
      return Failed("cursor", rc);
    }
    std::size_t seen = 0;
    for (rc = mdb_cursor_get(cursor, k, v, op); rc == 0; rc = mdb_cursor_get(cursor, k, v, MDB_NEXT)) {
      if (!visit(*k, *v, seen++)) break;
    }
    mdb_cursor_close(cursor);
    mdb_txn_abort(txn);
    return rc == 0 || rc == MDB_NOTFOUND ? Status::OK() : Failed("cursor get", rc);
  }

  MDB_env* env_ = nullptr;
  MDB_dbi dbi_ = 0;
};

}  // namespace

std::unique_ptr<Store> NewLmdbStore() { return std::make_unique<LmdbStore>(); }

}  // namespace db::bench
