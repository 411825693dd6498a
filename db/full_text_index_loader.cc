#include <algorithm>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "db/full_text_index.h"
#include "db/full_text_index_rep.h"
#include "util/pipeline.h"

namespace db {

// The loader's state: the caller fills a batch with the calls' bytes, the
// first stage tokenizes it and, for a batch of Adds alone, interns its keys,
// the second fills the token sets (or applies a batch holding a Remove
// whole).
struct FullTextIndex::Loader::State {
  // Where a call's key and value stand in the batch's bytes. A record
  // longer than a batch makes a batch of its own, so the offsets are 64-bit.
  struct Op {
    bool add;
    uint32_t key_len;
    uint64_t key_at;
    uint64_t value_len;
  };
  struct Batch {
    std::string bytes;
    std::vector<Op> ops;
    std::vector<Rep::Call> calls;  // views into bytes, from the first stage on
    std::vector<Rep::Hashed> tokens;
    bool whole = false;  // applied call by call on the second stage
    // The share of all the load's calls that this batch ends, when the
    // caller told it (Expect), else 0.
    double share = 0;
  };
  // Up to kMaxInFlight batches in the chain and one being filled, each of
  // kLoadBatchBytes and its tokens: a few MiB. With 8 the open with the
  // value index ran 10-20% slower than the two chains this replaced (which
  // held up to 8 + 4 batches); with 12 it runs as fast.
  static constexpr std::size_t kMaxInFlight = 12;

  State(Rep* r, std::size_t bytes) : rep(r), batch_bytes(bytes), lock(r->mu) {
    rep->ApplyPending();
    chain.emplace(std::vector<Pipeline<Batch>::Stage>{[this](Batch& b) { return Prepare(b); },
                                                      [this](Batch& b) { return Fill(b); }},
                  kMaxInFlight);
    filling = std::make_unique<Batch>();
  }

  void Push(bool add, std::string_view key, std::string_view value) {
    Batch& b = *filling;
    const std::size_t key_at = b.bytes.size();
    b.bytes.append(key);
    b.bytes.append(value);
    b.ops.push_back(Op{add, static_cast<uint32_t>(key.size()), key_at, value.size()});
    if (b.bytes.size() >= batch_bytes) Flush();
  }

  void Flush() {
    if (filling->ops.empty()) return;
    std::unique_ptr<Batch> next = chain->TakeSpare();
    if (!next) next = std::make_unique<Batch>();
    next->bytes.clear();
    next->ops.clear();
    next->share = 0;
    // filling stays a batch even when the push hands over a stage's error.
    chain->Push(std::exchange(filling, std::move(next)));
  }

  void Expect(double share) {
    if (share >= kMinShare && share <= 1) filling->share = share;
  }
  // Below it, too few calls have been seen to tell the rest.
  static constexpr double kMinShare = 1.0 / 16;

  void Finish() {
    if (!lock.owns_lock()) return;
    Flush();
    chain->Finish();
    lock.unlock();
  }

  // First stage, on one thread: tokenizes and, unless the batch holds a
  // Remove, interns its keys once the last batch with one is applied.
  bool Prepare(Batch& b) {
    ++prepared;
    b.calls.clear();
    b.tokens.clear();
    bool removes = false;
    const std::string_view bytes = b.bytes;
    for (const Op& op : b.ops) {
      Rep::PrepareInto(op.add, bytes.substr(op.key_at, op.key_len),
                       bytes.substr(op.key_at + op.key_len, op.value_len), &b.calls, &b.tokens);
      removes |= !op.add;
    }
    b.whole = removes;
    if (removes) {
      whole_upto = prepared;
      return true;
    }
    if (!chain->AwaitStage(1, whole_upto)) return false;
    rep->InternKeys(&b.calls);
    if (b.share > 0) key_growth.Reserve(&rep->key_ids, b.share);
    return true;
  }

  // Second stage, on another thread.
  bool Fill(Batch& b) {
    if (b.whole) {
      rep->RunCallsOf(b.calls, b.tokens);
      if (b.share > 0) key_growth.Reserve(&rep->key_ids, b.share);
    } else {
      rep->FillTokenSets(b.calls, b.tokens);
    }
    if (b.share > 0) token_growth.Reserve(&rep->token_ids, b.share);
    return true;
  }

  // How one id table grew between the shares the caller told: from the
  // second share on, the table is sized for the ids it will hold at the end
  // of the load if they keep coming at the rate they came since the share
  // before. (Keys written over and over come ever slower, so the rate since
  // the start would size the key table for far too many.) Used by the
  // stage that changes the table.
  struct Growth {
    double share = 0;
    std::size_t size = 0;

    void Reserve(IdTable* table, double now) {
      const std::size_t size_now = table->size();
      if (share > 0 && now > share && size_now >= size) {
        const double rate = static_cast<double>(size_now - size) / (now - share);
        // At most seven times the ids held so far are added, as many as
        // shares an eighth apart can project: shares close together cannot
        // size the table for an absurd number.
        const double ahead = std::min(rate * (1 - now), 7.0 * static_cast<double>(size_now));
        // Only a saving, so a table that cannot get the memory stays as it is.
        try {
          table->Reserve(size_now + static_cast<std::size_t>(ahead));
        } catch (const std::bad_alloc&) {
        }
      }
      share = now;
      size = size_now;
    }
  };
  Growth key_growth;
  Growth token_growth;

  Rep* const rep;
  const std::size_t batch_bytes;
  std::unique_lock<std::shared_mutex> lock;  // on rep->mu, the loader's whole life
  std::unique_ptr<Batch> filling;            // the caller's
  uint64_t prepared = 0;                     // the first stage's: batches it has seen
  uint64_t whole_upto = 0;                   // the first stage's: the last whole batch's number
  std::optional<Pipeline<Batch>> chain;      // last: its stages use the members above
};

FullTextIndex::Loader::Loader(FullTextIndex* index, std::size_t batch_bytes)
    : state_(std::make_unique<State>(index->rep_.get(), batch_bytes)) {}

FullTextIndex::Loader::~Loader() = default;

void FullTextIndex::Loader::Add(std::string_view key, std::string_view value) {
  state_->Push(true, key, value);
}

void FullTextIndex::Loader::Remove(std::string_view key, std::string_view value) {
  state_->Push(false, key, value);
}

void FullTextIndex::Loader::Expect(double share) { state_->Expect(share); }

void FullTextIndex::Loader::Finish() { state_->Finish(); }

}  // namespace db
