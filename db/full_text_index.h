// FullTextIndex: the value token index. Maps every token of the stored values
// (a maximal run of ASCII letters and digits, case kept) to the set of keys
// whose value holds it, so `value like "*admin*"` visits only keys whose
// values can match.
//
// The index only narrows: every key it offers is still tested against the
// whole value by the query. It lives in memory only, rebuilt at each open by
// the replay. By design the replay of a put record does not remove the
// tokens of the key's earlier value, so after an open a key may still be
// listed under tokens of values it no longer holds; that only widens
// candidate sets.
//
// Thread-safety: one reader-writer lock `mu`; Add and Remove hold it
// exclusively, Search shared. Nothing else is called while it is held, but
// for an internal mutex, always taken inside mu, that guards bringing the
// trigram lists up to date.
#ifndef QUILLON_DB_FULL_TEXT_INDEX_H_
#define QUILLON_DB_FULL_TEXT_INDEX_H_

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "db/tokenize.h"

namespace db {

class FullTextIndex {
 public:
  FullTextIndex();
  ~FullTextIndex();
  FullTextIndex(const FullTextIndex&) = delete;
  FullTextIndex& operator=(const FullTextIndex&) = delete;

  // Puts key into the set of every token of value (once per token).
  // Add and Remove keep a copy of their call in a short queue and apply the
  // queue, in call order, once it is full or before anything reads the
  // index: applied together, the dictionary lookups of many calls overlap
  // their cache misses.
  void Add(std::string_view key, std::string_view value);

  // Takes key out of the set of every token of value; a token whose set
  // becomes empty leaves the index.
  void Remove(std::string_view key, std::string_view value);

  // One Add (add true) or Remove call, for Apply.
  struct Change {
    bool add;
    std::string_view key;
    std::string_view value;
  };

  // Makes the calls that changes name, in order, with the same effect as
  // making them one by one, but under one hold of mu: for the replay, which
  // hands over thousands at a time.
  void Apply(const std::vector<Change>& changes);

  // Changes tokenized and hashed ahead by Prepare, which reads no index and
  // takes no lock, so that one thread can prepare a batch while another
  // applies the batch before it. They point into the changes' keys and
  // values, which must stay readable until the Apply that takes them.
  class Prepared {
   public:
    Prepared();
    ~Prepared();
    Prepared(const Prepared&) = delete;
    Prepared& operator=(const Prepared&) = delete;

    // Bytes of memory the prepared calls hold.
    std::size_t Bytes() const;

   private:
    friend class FullTextIndex;
    struct Calls;
    std::unique_ptr<Calls> calls_;
  };
  // Replaces *out with changes prepared; may be called on any thread at any
  // time. Throws std::bad_alloc when memory runs out.
  static void Prepare(const std::vector<Change>& changes, Prepared* out);
  // Apply of the changes prepared into prepared, with the same effect.
  void Apply(const Prepared& prepared);

  // A batch of 256 KiB holds a few thousand sample records, enough that the
  // hand-over between threads costs nothing per record, while the batches
  // in flight stay a few MiB of the open's peak memory.
  static constexpr std::size_t kLoadBatchBytes = 256 << 10;

  // Makes Add and Remove calls for a bulk load (the replay of a long log),
  // with the same result as making them one by one, in the time of the
  // slowest of three threads: the caller's copies each call's key and value
  // into a batch, a second thread tokenizes the batches and interns their
  // keys, a third fills the token sets. A batch holding a Remove is applied
  // whole on the third thread (a Remove may free a key id that a later Add
  // takes again), and the keys of the batches after it are interned only
  // once it is done. Without threads to be had the work runs on the
  // caller's thread, as Add and Remove would do it.
  // The loader holds mu exclusively from construction to Finish, which must
  // run on the constructing thread. Add and Remove may run on any one
  // thread at a time; key and value are copied, so they are the caller's
  // again at once. Add, Remove and Finish may throw std::bad_alloc (a
  // thread's failure is handed over to them); the index then holds a part
  // of the calls. A loader destroyed without Finish drops the calls not yet
  // applied.
  class Loader {
   public:
    // batch_bytes: the keys and values a batch gathers before it is handed
    // on.
    explicit Loader(FullTextIndex* index, std::size_t batch_bytes = kLoadBatchBytes);
    ~Loader();
    Loader(const Loader&) = delete;
    Loader& operator=(const Loader&) = delete;

    void Add(std::string_view key, std::string_view value);
    void Remove(std::string_view key, std::string_view value);

    // Tells the loader that the calls made so far are about share (in
    // (0, 1]) of all it will be given, as the replay can tell from its
    // place in the log. From the second share on, the dictionaries' id
    // tables are sized for the keys and tokens they will end with if these
    // keep coming as they did since the share before (doubling, the tables
    // would end up to half empty). Shares below 1/16 are ignored, and the
    // answers never depend on it.
    void Expect(double share);

    // Waits until every call is applied and lets go of mu.
    void Finish();

   private:
    struct State;
    std::unique_ptr<State> state_;
  };

  // The keys listed under tokenPattern, each once, in ascending byte order.
  // A pattern without "*" names one exact token ("?" is then an ordinary
  // character); a pattern with "*" takes every token that WildcardMatch
  // accepts. Returns false (and *keys empty) when no key is found.
  // Cost: one hash lookup for an exact token; for a star pattern with a run
  // of three or more letters or digits between its wildcards, a test of the
  // tokens holding that run's trigrams; for other star patterns a test of
  // every distinct token. Then one copy and one sort of the keys found.
  // Add leaves the trigram lists behind, which keeps a replay of the log
  // cheap. While they lag far behind, a star search with such a run scans
  // the token bytes for it instead (one pass over the bytes, about a
  // hundredth of what building the lists costs); once the lag is small, or
  // enough scans have been made to pay for it, a search brings the lists up
  // to date for all the tokens added
  // since (under an internal mutex, so concurrent searches stay safe).
  bool Search(std::string_view tokenPattern, std::vector<std::string>* keys) const;

  // The keys of a search, copied side by side into one buffer: one copy of
  // all their bytes instead of a string per key. The views point into bytes
  // and stay valid until the next search into the same object.
  struct FoundKeys {
    std::string bytes;
    std::vector<std::string_view> keys;
  };
  // Search into *found: in ascending byte order when sorted is true, else
  // in no particular order (a caller that only counts rows needs none, and
  // is spared the sort).
  bool SearchKeys(std::string_view tokenPattern, bool sorted, FoundKeys* found) const;

  // Number of distinct tokens.
  std::size_t TokenCount() const;

  // Appends the index to *out, for an index checkpoint
  // (db/full_text_index_checkpoint.cc): the keys listed under any token
  // (a count, their bytes' length, then each one's length and bytes), then
  // the tokens (a count,
  // then each one's length, bytes, number of keys and the keys' places in
  // that list, ascending). Holds mu shared while it runs.
  void SaveTo(std::string* out) const;
  // The content read whole without SaveTo's bytes, for a checkpoint's
  // sorted content (db/token_content.h). VisitKeys calls fn(id, key, n)
  // for each key that n > 0 tokens list, ids ascending; VisitTokens calls
  // fn(id, token, n, ids) for each token, ids ascending, with its n keys'
  // ids in no order (ids is null when with_ids is false); KeysOfTokens
  // calls fn(i, n, ids) so for each of tokens[0 .. count), ids VisitTokens
  // gave. The views and ids hold until the index next changes. Each holds
  // mu shared while it runs, and they may run on several threads at once.
  void VisitKeys(
      const std::function<void(uint32_t id, std::string_view key, uint32_t n)>& fn) const;
  void VisitTokens(bool with_ids,
                   const std::function<void(uint32_t id, std::string_view token, uint32_t n,
                                            const uint32_t* ids)>& fn) const;
  void KeysOfTokens(
      const uint32_t* tokens, std::size_t count,
      const std::function<void(std::size_t i, uint32_t n, const uint32_t* ids)>& fn) const;
  // An index holding exactly what bytes (written by SaveTo, nothing after)
  // describe; null when they are malformed or memory runs out. Loads the
  // keys on a second thread. done_with, when given, is told as the load
  // goes of ranges [from, upto) of bytes that are not read again (so that a
  // caller reading them from a map can let their pages go); it may be
  // called on either thread, for disjoint ranges.
  static std::unique_ptr<FullTextIndex> LoadFrom(
      std::string_view bytes,
      const std::function<void(std::size_t from, std::size_t upto)>& done_with = nullptr);

  // Bytes of memory the index holds, approximately (for benchmarks).
  std::size_t ApproximateMemoryUsage() const;

 private:
  // Applies the Add and Remove calls still queued (see Add), so that what
  // follows reads an index that holds them all.
  void ApplyPending() const;

  // The token map `index` and its lock `mu`, with what keeps it small and
  // fast (db/full_text_index_rep.h): a key dictionary (each key's bytes held
  // once in an arena, token sets hold 32-bit key ids, db/posting_set.h), a
  // token dictionary numbering the tokens (bytes in an arena, flat hash
  // tables of ids), and a trigram index over it (db/trigram_index.h) so that
  // a star pattern with a literal run of three or more characters tests only
  // the tokens holding that run.
  struct Rep;
  std::unique_ptr<Rep> rep_;
};

std::unique_ptr<FullTextIndex> NewFullTextIndex();

}  // namespace db

#endif  // QUILLON_DB_FULL_TEXT_INDEX_H_
