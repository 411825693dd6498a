// Saving the value token index into an index checkpoint and loading it back
// (db/index_checkpoint.h). The saved form names no internal layout: keys are
// listed once and numbered by their place in that list, and each token's set
// is the ascending list of those numbers, so a load interns each key once
// and builds each set from a sorted list.
#include <algorithm>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "db/full_text_index.h"
#include "db/full_text_index_rep.h"
#include "db/record_format.h"

namespace db {

void FullTextIndex::SaveTo(std::string* out) const {
  ApplyPending();
  std::shared_lock lock(rep_->mu);
  const Rep& r = *rep_;
  // Keys held by some set get the numbers 0, 1, ... in the order of their
  // ids, so a set's ascending ids stay ascending once renumbered.
  std::vector<uint32_t> place(r.keys.size(), UINT32_MAX);
  uint32_t listed = 0;
  for (uint32_t id = 0; id < r.keys.size(); ++id) {
    if (r.KeyRefs(id) != 0) place[id] = listed++;
  }
  AppendFixed(out, listed, 4);
  const std::size_t length_at = out->size();
  out->append(8, '\0');
  for (uint32_t id = 0; id < r.keys.size(); ++id) {
    if (place[id] == UINT32_MAX) continue;
    const std::string_view key = r.Key(id);
    AppendFixed(out, key.size(), 4);
    out->append(key);
  }
  PutFixed(out->data() + length_at, out->size() - length_at - 8, 8);
  const std::size_t count_at = out->size();
  AppendFixed(out, 0, 4);
  uint32_t tokens = 0;
  std::vector<uint32_t> ids;
  for (uint32_t t = 0; t < r.token_sets.size(); ++t) {
    if (!r.TokenLive(t)) continue;
    ids.clear();
    r.token_sets.Get(t).ForEach([&](uint32_t id) { ids.push_back(place[id]); });
    std::sort(ids.begin(), ids.end());  // a hashed set gives them in no order
    const std::string_view token = r.Token(t);
    AppendFixed(out, token.size(), 4);
    out->append(token);
    AppendFixed(out, ids.size(), 4);
    const std::size_t at = out->size();
    out->resize(at + 4 * ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) PutFixed(out->data() + at + 4 * i, ids[i], 4);
    ++tokens;
  }
  PutFixed(out->data() + count_at, tokens, 4);
}

void FullTextIndex::VisitKeys(
    const std::function<void(uint32_t id, std::string_view key, uint32_t n)>& fn) const {
  ApplyPending();
  std::shared_lock lock(rep_->mu);
  const Rep& r = *rep_;
  for (uint32_t id = 0; id < r.keys.size(); ++id) {
    if (const uint32_t n = r.KeyRefs(id); n != 0) fn(id, r.Key(id), n);
  }
}

void FullTextIndex::VisitTokens(
    bool with_ids,
    const std::function<void(uint32_t id, std::string_view token, uint32_t n, const uint32_t* ids)>&
        fn) const {
  ApplyPending();
  std::shared_lock lock(rep_->mu);
  const Rep& r = *rep_;
  std::vector<uint32_t> ids;
  for (uint32_t t = 0; t < r.token_sets.size(); ++t) {
    if (!r.TokenLive(t)) continue;
    const TokenSets::Ref set = r.token_sets.Get(t);
    if (!with_ids) {
      fn(t, r.Token(t), set.size(), nullptr);
      continue;
    }
    ids.clear();
    set.ForEach([&](uint32_t id) { ids.push_back(id); });
    fn(t, r.Token(t), static_cast<uint32_t>(ids.size()), ids.data());
  }
}

void FullTextIndex::KeysOfTokens(
    const uint32_t* tokens, std::size_t count,
    const std::function<void(std::size_t i, uint32_t n, const uint32_t* ids)>& fn) const {
  ApplyPending();
  std::shared_lock lock(rep_->mu);
  const Rep& r = *rep_;
  std::vector<uint32_t> ids;
  for (std::size_t i = 0; i < count; ++i) {
    ids.clear();
    if (tokens[i] < r.token_sets.size()) {
      r.token_sets.Get(tokens[i]).ForEach([&](uint32_t id) { ids.push_back(id); });
    }
    fn(i, static_cast<uint32_t>(ids.size()), ids.data());
  }
}

std::unique_ptr<FullTextIndex> FullTextIndex::LoadFrom(
    std::string_view bytes,
    const std::function<void(std::size_t from, std::size_t upto)>& done_with) {
  try {
    auto index = std::make_unique<FullTextIndex>();
    std::unique_lock lock(index->rep_->mu);
    Rep& r = *index->rep_;
    FixedReader head{bytes};
    const auto keys = static_cast<uint32_t>(head.Fixed(4));
    const uint64_t key_bytes = head.Fixed(8);
    if (!head.ok || key_bytes > bytes.size() - head.at || keys > key_bytes / 4) return nullptr;
    const std::size_t keys_at = head.at;
    const std::size_t tokens_at = keys_at + key_bytes;
    auto done = [&](std::size_t from, std::size_t upto) {
      if (done_with) done_with(from, upto);
    };

    // Each dictionary insert lands in a random slot of a large table. The
    // entries are read and hashed a window at a time, and each slot is
    // requested kAhead inserts before it is used, so that the cache misses
    // overlap; a window of views costs little memory, and the bytes before
    // it are not read again.
    constexpr std::size_t kAhead = 16;
    constexpr uint32_t kWindow = 4096;
    struct Entry {
      std::string_view text;
      const char* ids;  // a token's ascending key numbers
      uint32_t n;
      uint32_t hash;
    };

    // The key dictionary (keys, key_ids) and the token dictionary
    // (token_sets, tokens, token_ids, key_refs) share no member, so the
    // keys are interned on a thread of their own while this one fills the
    // token sets, which name keys by number only.
    // mu, held here, covers both; the join publishes the keys.
    bool keys_ok = true;
    auto load_keys = [&] {
      FixedReader in{bytes.substr(keys_at, key_bytes)};
      std::vector<Entry> window;
      window.reserve(kWindow);
      r.keys.reserve(keys, key_bytes);
      for (uint32_t first = 0; first < keys && keys_ok; first += kWindow) {
        window.clear();
        for (uint32_t i = first; i < keys && i - first < kWindow; ++i) {
          const std::string_view key = in.Text(in.Fixed(4));
          window.push_back(Entry{key, nullptr, 0, HashBytes(key)});
        }
        if (!in.ok) {
          keys_ok = false;
          break;
        }
        for (std::size_t i = 0; i < window.size(); ++i) {
          if (i + kAhead < window.size()) r.key_ids.Prefetch(window[i + kAhead].hash);
          // A fresh dictionary numbers keys 0, 1, ...; a repeated key would
          // take an earlier number.
          if (r.InternKey(window[i].text, window[i].hash) != first + i) {
            keys_ok = false;
            break;
          }
        }
        done(keys_at, keys_at + in.at);
      }
      keys_ok = keys_ok && in.at == in.in.size();
    };
    std::thread key_loader;
    try {
      key_loader = std::thread([&] {
        try {
          load_keys();
        } catch (const std::bad_alloc&) {
          keys_ok = false;
        }
      });
    } catch (const std::system_error&) {
      load_keys();  // no thread to be had: one after the other
    }
    // Joined on every way out, before the keys' state is read or freed.
    struct Joiner {
      std::thread& t;
      ~Joiner() {
        if (t.joinable()) t.join();
      }
    } joiner{key_loader};

    FixedReader in{bytes.substr(tokens_at)};
    r.key_refs.Reset(keys);
    const auto tokens = static_cast<uint32_t>(in.Fixed(4));
    if (!in.ok || tokens > in.in.size() / 8) return nullptr;
    r.token_sets.reserve(tokens);
    r.tokens.reserve(tokens, 0);
    std::vector<Entry> window;
    window.reserve(kWindow);
    std::vector<uint32_t> ids;
    for (uint32_t first = 0; first < tokens; first += kWindow) {
      window.clear();
      for (uint32_t t = first; t < tokens && t - first < kWindow; ++t) {
        const std::string_view token = in.Text(in.Fixed(4));
        const auto n = static_cast<uint32_t>(in.Fixed(4));
        if (!in.ok || token.empty() || n == 0 || n > (in.in.size() - in.at) / 4) return nullptr;
        window.push_back(Entry{token, in.in.data() + in.at, n, HashBytes(token)});
        in.at += 4 * std::size_t{n};
      }
      for (std::size_t t = 0; t < window.size(); ++t) {
        if (t + kAhead < window.size()) r.token_ids.Prefetch(window[t + kAhead].hash);
        const Entry& e = window[t];
        if (r.FindToken(e.text, e.hash) != IdTable::kNone) return nullptr;
        ids.resize(e.n);
        for (uint32_t i = 0; i < e.n; ++i) {
          ids[i] = static_cast<uint32_t>(GetFixed(e.ids + 4 * std::size_t{i}, 4));
          if (ids[i] >= keys || (i > 0 && ids[i] <= ids[i - 1])) return nullptr;
          r.key_refs.Increment(ids[i]);
        }
        const uint32_t id = r.NewToken(e.text, e.hash);
        r.token_sets.AssignSorted(id, ids.data(), e.n);
      }
      done(tokens_at, tokens_at + in.at);
    }
    if (in.at != in.in.size()) return nullptr;
    if (key_loader.joinable()) key_loader.join();
    if (!keys_ok) return nullptr;
    for (uint32_t i = 0; i < keys; ++i) {
      if (r.key_refs.Get(i) == 0) return nullptr;  // every listed key is under a token
    }
    lock.unlock();
    return index;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace db
