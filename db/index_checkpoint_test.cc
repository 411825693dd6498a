// Index checkpoints: an open from a checkpoint answers exactly as an open
// that replays the whole log, after random histories with damage, kills
// during a checkpoint's write and checkpoints at random points, and a
// checkpoint that does not fit the log is ignored.
#include "db/index_checkpoint.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "db/engine.h"
#include "db/engine_testing.h"
#include "db/frozen_tokens.h"
#include "db/full_text_index.h"
#include "db/record_format.h"
#include "db/segment_tree.h"
#include "gtest/gtest.h"
#include "tests/kill_at_step.h"
#include "tests/test_util.h"

namespace db {
namespace {

namespace fs = std::filesystem;

// What an open shows: the damage lines, the figures and the rows of every
// statement, one text per statement.
struct Observed {
  std::vector<std::string> lines;
  int64_t keys = 0;
  uint64_t last_commit_index = 0;
  std::vector<std::string> rows;
  bool checkpoint_kept = false;  // the checkpoint file was still there after the open

  bool operator==(const Observed& o) const {
    return lines == o.lines && keys == o.keys && last_commit_index == o.last_commit_index &&
           rows == o.rows;
  }
};

// Walks, key prefixes, candidates of the token index (exact, star and
// intersected), commit indexes, LIMIT and OFFSET.
const char* const kStatements[] = {
    R"(key like "*")",
    R"(key like "*" LIMIT 4 OFFSET 3)",
    R"(key like "a*")",
    R"(key like "a.*" LIMIT 3 OFFSET 1)",
    R"(key = "a.b")",
    R"(key = "")",
    R"(value like "*alpha*")",
    R"(value like "beta")",
    R"(value like "gam*" key like "k*")",
    R"(value like "*lt*" value like "*ta*" LIMIT 5)",
    R"(value like "old*")",
    R"(value like "*" LIMIT 6 OFFSET 2)",
    R"(CommitIndex >= 40)",
    R"(CommitIndex < 20 LIMIT 3)",
    R"(key like "k*" CommitIndex > 10 value like "*e*")",
};

std::string CheckpointPath(const std::string& dir) { return dir + "/values.data.index"; }

EngineOption WithCheckpoint(bool on) {
  return [on](EngineConfig& c) { c.IndexCheckpoint = on; };
}

Observed Observe(const std::string& dir, bool checkpoint) {
  Observed seen;
  auto opened = NewEngine(dir, {WithCheckpoint(checkpoint), [&seen](EngineConfig& c) {
                                  c.ReplayReporter = [&seen](std::string_view line) {
                                    seen.lines.emplace_back(line);
                                  };
                                }});
  EXPECT_TRUE(opened.ok()) << opened.status().message();
  if (!opened.ok()) return seen;
  Engine& e = **opened;
  seen.checkpoint_kept = test::FileExists(CheckpointPath(dir));
  seen.keys = e.KeyCount();
  seen.last_commit_index = e.GetLastCommitIndex();
  for (const char* sql : kStatements) {
    auto rows = e.Query(sql);
    std::string text = rows.ok() ? "" : "error " + rows.status().message();
    if (rows.ok()) {
      for (const QueryResult& r : *rows) {
        text += r.Key + "=" + r.Value + "@" + std::to_string(r.CommitIndex) + "\n";
      }
    }
    seen.rows.push_back(sql + std::string(":\n") + text);
  }
  EXPECT_TRUE(e.Close().ok());
  return seen;
}

// Opens dir both ways, without the checkpoint first (which leaves the
// directory as it is), and expects the same answers.
Observed ExpectSameAnswers(const std::string& dir) {
  const Observed replayed = Observe(dir, false);
  const Observed checkpointed = Observe(dir, true);
  EXPECT_EQ(replayed.lines, checkpointed.lines);
  EXPECT_EQ(replayed.keys, checkpointed.keys);
  EXPECT_EQ(replayed.last_commit_index, checkpointed.last_commit_index);
  EXPECT_EQ(replayed.rows, checkpointed.rows);
  return checkpointed;
}

// Random writes over a small set of keys (dotted, empty, prefixes of one
// another) with values of a few tokens, so that overwrites leave old
// tokens behind in a replay.
class History {
 public:
  explicit History(uint32_t seed) : rng_(seed) {}

  void WriteSome(Engine& e, int n) {
    static const char* const kKeys[] = {"",  "a",  "a.", "a.b", "a..b", "a.b.c", "a-c",  "a!x",
                                        "b", "k1", "k2", "k10", ".x",   "x.",    "k.1.2"};
    static const char* const kWords[] = {"alpha", "beta", "gamma", "delta", "old",
                                         "older", "zeta", "eta",   "x1",    "42"};
    for (int i = 0; i < n; ++i) {
      const std::string key = kKeys[rng_() % std::size(kKeys)];
      std::string value;
      for (uint32_t w = rng_() % 4; w > 0; --w) {
        value += std::string(kWords[rng_() % std::size(kWords)]) + (rng_() % 2 ? " " : ";");
      }
      const uint64_t commit = rng_() % 60;
      switch (rng_() % 8) {
        case 0:
          (void)e.Delete(key, commit);
          break;
        case 1: {
          WriteBatch batch;
          batch.Set(key, value, commit);
          batch.Delete(kKeys[rng_() % std::size(kKeys)], commit + 1);
          batch.Set(kKeys[rng_() % std::size(kKeys)], value + "old", commit + 2);
          ASSERT_TRUE(e.Write(batch).ok());
          break;
        }
        default:
          ASSERT_TRUE(e.Set(key, value, commit).ok());
      }
    }
  }

  // Flips a byte, cuts the log or appends a torn record, at random.
  void Damage(const std::string& dir) {
    const std::string log = dir + "/values.data";
    std::string bytes = test::ReadFile(log);
    if (bytes.empty()) return;
    const std::size_t at = rng_() % bytes.size();
    switch (rng_() % 3) {
      case 0:
        bytes[at] = static_cast<char>(bytes[at] ^ 0x5A);
        break;
      case 1:
        bytes.resize(at);
        break;
      default:
        bytes += test::EncodeRecord(RecordTypePut, "torn", "value", 1).substr(0, 7);
    }
    test::WriteFile(log, bytes);
  }

  uint32_t Next(uint32_t n) { return rng_() % n; }

 private:
  std::mt19937 rng_;
};


class IndexCheckpointTest : public ::testing::Test {
 protected:
  // Background checkpoints every few dozen records, so histories of a few
  // hundred meet them.
  void SetUp() override { testing_hooks::checkpoint_min_records = 40; }
  void TearDown() override { testing_hooks::checkpoint_min_records = 65536; }
};

TEST_F(IndexCheckpointTest, RandomHistoriesAnswerAsAFullReplay) {
  const char* const kKillSteps[] = {"checkpoint-header", "checkpoint-synced", "checkpoint-renamed"};
  int used = 0, opens = 0;
  for (uint32_t seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    History history(seed);
    const std::string dir = test::NewTempDir();
    for (int round = 0; round < 8; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      const uint32_t what = history.Next(6);
      if (what == 0) {
        // A process killed while it writes the checkpoint at Close.
        const char* step = kKillSteps[history.Next(std::size(kKillSteps))];
        EXPECT_TRUE(test::KilledAtStep(step, [&] {
          auto e = NewEngine(dir, {WithCheckpoint(true), [](EngineConfig& c) {
                                     c.ReplayReporter = [](std::string_view) {};
                                   }});
          if (!e.ok()) _exit(1);
          history.WriteSome(**e, 30 + static_cast<int>(history.Next(100)));
          (void)(*e)->Close();
        })) << step;
      } else {
        auto e = NewEngine(dir, {WithCheckpoint(true), [](EngineConfig& c) {
                                   c.ReplayReporter = [](std::string_view) {};
                                 }});
        ASSERT_TRUE(e.ok()) << e.status().message();
        history.WriteSome(**e, 20 + static_cast<int>(history.Next(200)));
        if (what == 1) {
          ASSERT_TRUE((*e)->Compact().ok());
        }
        ASSERT_TRUE((*e)->Close().ok());
      }
      if (history.Next(3) == 0) history.Damage(dir);
      used += ExpectSameAnswers(dir).checkpoint_kept ? 1 : 0;
      ++opens;
      EXPECT_FALSE(test::FileExists(CheckpointPath(dir) + ".tmp"));
    }
  }
  // Most opens found a checkpoint that fits: the histories test its use,
  // not only the fallback.
  EXPECT_GT(used, opens / 2) << used << " of " << opens;
}

TEST_F(IndexCheckpointTest, ConcurrentWritersCompactionsAndBackgroundCheckpoints) {
  const std::string dir = test::NewTempDir();
  {
    auto e = NewEngine(dir, {WithCheckpoint(true)});
    ASSERT_TRUE(e.ok());
    Engine& engine = **e;
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
      writers.emplace_back([&engine, t] {
        History history(100 + t);
        history.WriteSome(engine, 400);
      });
    }
    std::thread compactor([&engine] {
      for (int i = 0; i < 3; ++i) EXPECT_TRUE(engine.Compact().ok());
    });
    for (std::thread& w : writers) w.join();
    compactor.join();
    ASSERT_TRUE(engine.Close().ok());
  }
  EXPECT_TRUE(ExpectSameAnswers(dir).checkpoint_kept);
}

TEST(FullTextIndexCheckpointTest, LoadGivesBackTheSavedIndex) {
  // Tokens of one key, of a few, and of most keys (a bitmap), with keys
  // that left and came back, so that some key ids were freed and reused.
  FullTextIndex index;
  for (int i = 0; i < 3000; ++i) {
    const std::string key = "k" + std::to_string(i);
    index.Add(key, "common w" + std::to_string(i % 97) + " u" + std::to_string(i));
    if (i % 5 == 0) index.Remove(key, "common");
    if (i % 7 == 0) index.Add("again" + std::to_string(i), "late common");
  }
  for (int i = 0; i < 3000; i += 3) index.Remove("k" + std::to_string(i), "u" + std::to_string(i));
  std::string saved;
  index.SaveTo(&saved);
  std::unique_ptr<FullTextIndex> loaded = FullTextIndex::LoadFrom(saved);
  ASSERT_NE(loaded, nullptr);
  std::string again;
  loaded->SaveTo(&again);
  EXPECT_EQ(again, saved);
  EXPECT_EQ(loaded->TokenCount(), index.TokenCount());
  for (const char* pattern : {"common", "w5", "u2999", "u3", "late", "*", "w*", "*9*", "nothing"}) {
    std::vector<std::string> want, got;
    EXPECT_EQ(loaded->Search(pattern, &got), index.Search(pattern, &want)) << pattern;
    EXPECT_EQ(got, want) << pattern;
  }
  // A cut or changed save is refused, not half loaded.
  EXPECT_EQ(FullTextIndex::LoadFrom(std::string_view(saved).substr(0, saved.size() - 1)), nullptr);
  std::string repeated = saved;
  repeated.replace(4 + 4, 2, "k1");  // the first key is spelled as another one
  EXPECT_EQ(FullTextIndex::LoadFrom(repeated), nullptr);
}

// A log of records and a checkpoint of all of it, written at Close.
std::string CheckpointedDir() {
  const std::string dir = test::NewTempDir();
  auto e = NewEngine(dir, {WithCheckpoint(true)});
  EXPECT_TRUE(e.ok());
  History history(99);
  history.WriteSome(**e, 120);
  EXPECT_TRUE((*e)->Set("a.b", "older alpha", 41).ok());
  EXPECT_TRUE((*e)->Set("a.b", "beta", 42).ok());  // "older" and "alpha" stay in a replay
  EXPECT_TRUE((*e)->Close().ok());
  EXPECT_TRUE(test::FileExists(CheckpointPath(dir)));
  return dir;
}

// Rewrites bytes [at, at + 4) of the checkpoint's header with v, and its
// header checksum to match, so that only the field is wrong.
void SetHeaderField(const std::string& path, std::size_t at, uint32_t v) {
  std::string bytes = test::ReadFile(path);
  PutFixed(bytes.data() + at, v, 4);
  PutFixed(bytes.data() + 52, ExtendCrc(0, bytes.data(), 52), 4);
  test::WriteFile(path, bytes);
}

TEST_F(IndexCheckpointTest, UnfitCheckpointsAreIgnoredAndRemoved) {
  struct Case {
    const char* name;
    std::function<void(const std::string& dir)> unfit;
  };
  const Case cases[] = {
      {"shorter log",
       [](const std::string& dir) {
         const std::string log = dir + "/values.data";
         std::string bytes = test::ReadFile(log);
         // The last record, "a.b" = "beta", goes whole.
         bytes.resize(bytes.size() - (HeaderSize + 3 + 4));
         test::WriteFile(log, bytes);
       }},
      {"different log of the same length",
       [](const std::string& dir) {
         const std::string log = dir + "/values.data";
         std::string bytes = test::ReadFile(log);
         const std::string last = test::EncodeRecord(RecordTypePut, "a.b", "beta", 42);
         ASSERT_EQ(bytes.substr(bytes.size() - last.size()), last);
         bytes.replace(bytes.size() - last.size(), last.size(),
                       test::EncodeRecord(RecordTypePut, "a.b", "zeta", 42));
         test::WriteFile(log, bytes);
       }},
      {"damage inside the covered prefix",
       [](const std::string& dir) {
         const std::string log = dir + "/values.data";
         std::string bytes = test::ReadFile(log);
         bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 1);
         test::WriteFile(log, bytes);
       }},
      {"torn checkpoint",
       [](const std::string& dir) {
         const std::string path = CheckpointPath(dir);
         std::string bytes = test::ReadFile(path);
         test::WriteFile(path, bytes.substr(0, bytes.size() / 2));
       }},
      {"another format version",
       [](const std::string& dir) {
         SetHeaderField(CheckpointPath(dir), 8, kCheckpointVersion + 1);
       }},
      {"damaged body",
       [](const std::string& dir) {
         const std::string path = CheckpointPath(dir);
         std::string bytes = test::ReadFile(path);
         bytes[bytes.size() - 3] = static_cast<char>(bytes[bytes.size() - 3] ^ 0x10);
         test::WriteFile(path, bytes);
       }},
      {"checkpoint without the token index",
       [](const std::string& dir) { SetHeaderField(CheckpointPath(dir), 12, 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = CheckpointedDir();
    c.unfit(dir);
    const Observed seen = ExpectSameAnswers(dir);
    EXPECT_FALSE(seen.checkpoint_kept);
  }
}

// Where the key section of the checkpoint at path lies: [first, second).
std::pair<std::size_t, std::size_t> KeySection(const std::string& path) {
  const std::string bytes = test::ReadFile(path);
  const std::size_t table = kCheckpointHeaderSize;
  const auto chunks = static_cast<std::size_t>(GetFixed(bytes.data() + table + 8, 4));
  const std::size_t at = table + 12 + 20 * chunks;
  const auto first = static_cast<std::size_t>(GetFixed(bytes.data() + at, 8));
  return {first, first + static_cast<std::size_t>(GetFixed(bytes.data() + at + 8, 8))};
}

TEST_F(IndexCheckpointTest, DamagedOrCutKeySectionIsIgnored) {
  struct Case {
    const char* name;
    // Changes the checkpoint's bytes, given the key section's place.
    std::function<void(std::string* bytes, std::size_t first, std::size_t last)> damage;
  };
  const Case cases[] = {
      {"intact", [](std::string*, std::size_t, std::size_t) {}},
      {"first entry",
       [](std::string* b, std::size_t first, std::size_t) { (*b)[first + 32] ^= 0x01; }},
      {"key bytes",
       [](std::string* b, std::size_t first, std::size_t last) {
         (*b)[first + (last - first) / 2] ^= 0x40;
       }},
      {"last hash slot", [](std::string* b, std::size_t, std::size_t last) { (*b)[last - 1] ^= 0x7F; }},
      {"cut inside it",
       [](std::string* b, std::size_t first, std::size_t last) {
         b->resize(first + (last - first) / 3);
       }},
      {"cut at its start", [](std::string* b, std::size_t first, std::size_t) { b->resize(first); }},
  };
  for (bool with_tokens : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (with_tokens ? " with tokens" : " keys alone"));
      const std::string dir = test::NewTempDir();
      {
        auto e = NewEngine(dir, {WithCheckpoint(true), [with_tokens](EngineConfig& cfg) {
                                   cfg.EnableValueIndex = with_tokens;
                                 }});
        ASSERT_TRUE(e.ok());
        History history(7);
        history.WriteSome(**e, 150);
        ASSERT_TRUE((*e)->Close().ok());
      }
      const std::string path = CheckpointPath(dir);
      const auto [first, last] = KeySection(path);
      ASSERT_GT(last, first + 64);
      std::string bytes = test::ReadFile(path);
      c.damage(&bytes, first, last);
      test::WriteFile(path, bytes);
      const bool intact = std::string(c.name) == "intact";
      if (with_tokens) {
        EXPECT_EQ(ExpectSameAnswers(dir).checkpoint_kept, intact);
        continue;
      }
      // Keys alone: the count and the rows of a full walk, without the
      // checkpoint (which leaves it in place) and then with it, and
      // whether that open kept the checkpoint (Close writes a new one).
      auto keys_seen = [&dir](bool checkpoint, bool* kept) {
        auto e = NewEngine(dir, {WithCheckpoint(checkpoint), [](EngineConfig& cfg) {
                                   cfg.EnableValueIndex = false;
                                 }});
        EXPECT_TRUE(e.ok());
        *kept = test::FileExists(CheckpointPath(dir));
        std::string text = std::to_string((*e)->KeyCount()) + "\n";
        auto rows = (*e)->Query(R"(key like "*")");
        EXPECT_TRUE(rows.ok());
        for (const QueryResult& r : *rows) text += r.Key + "=" + r.Value + "\n";
        EXPECT_TRUE((*e)->Close().ok());
        return text;
      };
      bool kept = false;
      const std::string replayed = keys_seen(false, &kept);
      EXPECT_EQ(keys_seen(true, &kept), replayed);
      EXPECT_EQ(kept, intact);
    }
  }
}

// Where the token section of the checkpoint bytes lies, and the checksums
// of its blocks, header and table made to match its bytes again, so that
// only the token base's own checks can tell a change.
std::size_t TokenSectionAt(const std::string& bytes) {
  const auto chunks =
      static_cast<std::size_t>(GetFixed(bytes.data() + kCheckpointHeaderSize + 8, 4));
  return static_cast<std::size_t>(
      GetFixed(bytes.data() + kCheckpointHeaderSize + 12 + 20 * chunks + 16, 8));
}

void Reseal(std::string* bytes) {
  char* b = bytes->data();
  const auto chunks = static_cast<std::size_t>(GetFixed(b + kCheckpointHeaderSize + 8, 4));
  const std::size_t sections = kCheckpointHeaderSize + 12 + 20 * chunks;
  const auto region = static_cast<std::size_t>(GetFixed(b + sections, 8));
  const uint64_t block = GetFixed(b + sections + 32, 8);
  const auto blocks = static_cast<std::size_t>(GetFixed(b + sections + 40, 4));
  for (std::size_t i = 0; i < blocks; ++i) {
    const std::size_t from = region + i * block;
    const std::size_t n = std::min<std::size_t>(block, bytes->size() - from);
    PutFixed(b + sections + 44 + 4 * i, ExtendCrc(0, b + from, n), 4);
  }
  const auto table = static_cast<std::size_t>(GetFixed(b + 40, 8));
  PutFixed(b + 48, ExtendCrc(0, b + kCheckpointHeaderSize, table), 4);
  PutFixed(b + 52, ExtendCrc(0, b, 52), 4);
}

TEST_F(IndexCheckpointTest, MalformedTokenSectionWithFittingChecksumsIsIgnored) {
  // The token base's header (magic, counts, then section offsets of 8
  // bytes from byte 16, the last its total size) changed under checksums
  // that match: the open must refuse the base and rebuild.
  struct Case {
    const char* name;
    std::size_t at;  // in the token section
    uint8_t flip;
  };
  const Case cases[] = {
      {"resealed intact", 0, 0},        {"magic", 0, 0x01},
      {"key count", 4, 0x10},           {"token count", 8, 0x40},
      {"token index offset", 32, 0x08}, {"total size", 72, 0x01},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = CheckpointedDir();
    const std::string path = CheckpointPath(dir);
    std::string bytes = test::ReadFile(path);
    const std::size_t tokens = TokenSectionAt(bytes);
    ASSERT_GT(bytes.size(), tokens + FrozenTokens::kHeaderBytes);
    bytes[tokens + c.at] = static_cast<char>(bytes[tokens + c.at] ^ c.flip);
    Reseal(&bytes);
    test::WriteFile(path, bytes);
    EXPECT_EQ(ExpectSameAnswers(dir).checkpoint_kept, c.flip == 0);
  }
}

TEST_F(IndexCheckpointTest, ChangesOverAnOpenedBaseAreCheckpointedAndReopened) {
  // Opened from a checkpoint, deletes take pairs out of the token base,
  // writes of their keys and of new ones put some back and add others, and
  // overwrites leave the old values' tokens as a replay does. Close writes
  // the next checkpoint from that index (deletes alone keep it as a replay
  // gives it) or rebuilds it over the last one (after an overwrite); both
  // must reopen to the answers of a full replay.
  for (bool overwrite : {false, true}) {
    SCOPED_TRACE(overwrite ? "with an overwrite" : "deletes and new keys");
    const std::string dir = CheckpointedDir();
    {
      auto e = NewEngine(dir, {WithCheckpoint(true)});
      ASSERT_TRUE(e.ok());
      ASSERT_TRUE((*e)->Delete("a.b", 50).ok());
      ASSERT_TRUE((*e)->Delete("k1", 51).ok());
      ASSERT_TRUE((*e)->Delete("", 52).ok());
      ASSERT_TRUE((*e)->Set("a.b", "beta gamma", 53).ok());
      ASSERT_TRUE((*e)->Set("fresh", "alpha newword", 54).ok());
      if (overwrite) {
        ASSERT_TRUE((*e)->Set("fresh", "delta", 55).ok());
      }
      ASSERT_TRUE((*e)->Close().ok());
    }
    const Observed seen = ExpectSameAnswers(dir);
    EXPECT_TRUE(seen.checkpoint_kept);
    // The checkpoint now in place answers alike once more, without a
    // record after it.
    EXPECT_TRUE(ExpectSameAnswers(dir).checkpoint_kept);
  }
}

// A fixed history of many keys (dotted ones, one under many tokens, tokens
// long enough for trigrams, sections past one checked block) is
// checkpointed three ways: from the live indexes, rebuilt over the last
// checkpoint after overwrites, and from live indexes over an opened base.
// Each file's CRC is pinned, so that a change to how a checkpoint is
// written that changes one byte of it shows here.
TEST(IndexCheckpointBytesTest, FixedHistoryGivesTheSameFile) {
  const std::string dir = test::NewTempDir();
  uint64_t state = 12345;
  auto next = [&state](uint32_t n) {
    state = state * 6364136223846793005u + 1442695040888963407u;
    return static_cast<uint32_t>(state >> 33) % n;
  };
  static const char* const kWords[] = {"alpha",   "beta",  "gamma", "delta",     "epsilon",
                                       "zeta",    "eta",   "theta", "iota",      "kappa",
                                       "lambda",  "mu",    "x",     "admin",     "role",
                                       "tenured", "quill", "on",    "sevenfold", "q"};
  auto value_of = [&](uint32_t i) {
    std::string value = "all n" + std::to_string(i % 997) + " ";
    for (uint32_t w = next(6); w > 0; --w) value += std::string(kWords[next(20)]) + ";";
    return value + "id" + std::to_string(i);
  };
  auto key_of = [](uint32_t i) {
    switch (i % 4) {
      case 0:
        return "user:" + std::to_string(i);
      case 1:
        return "a.b." + std::to_string(i % 300) + "." + std::to_string(i);
      case 2:
        return "log." + std::to_string(i);
      default:
        return "k" + std::to_string(i * 7919 % 100000);
    }
  };
  // Each step writes, closes (which writes the checkpoint) and gives the
  // file's CRC.
  auto step = [&](const std::function<void(Engine&)>& write) {
    auto e = NewEngine(dir, {WithCheckpoint(true)});
    EXPECT_TRUE(e.ok());
    if (!e.ok()) return uint32_t{0};
    write(**e);
    EXPECT_TRUE((*e)->Close().ok());
    const std::string bytes = test::ReadFile(CheckpointPath(dir));
    return ExtendCrc(0, bytes.data(), bytes.size());
  };
  // New keys and deletes only: the live indexes are written.
  const uint32_t fresh = step([&](Engine& e) {
    for (uint32_t i = 0; i < 24000; ++i) ASSERT_TRUE(e.Set(key_of(i), value_of(i), i).ok());
    for (uint32_t i = 0; i < 24000; i += 13) ASSERT_TRUE(e.Delete(key_of(i), 30000 + i).ok());
  });
  // Overwrites: rebuilt over the last checkpoint.
  const uint32_t rebuilt = step([&](Engine& e) {
    for (uint32_t i = 0; i < 24000; i += 5) {
      ASSERT_TRUE(e.Set(key_of(i), value_of(i + 1), 40000 + i).ok());
    }
    for (uint32_t i = 24000; i < 26000; ++i) ASSERT_TRUE(e.Set(key_of(i), value_of(i), i).ok());
    for (uint32_t i = 1; i < 24000; i += 17) ASSERT_TRUE(e.Delete(key_of(i), 70000 + i).ok());
  });
  // New keys and deletes over the opened base: the live indexes again.
  const uint32_t over_base = step([&](Engine& e) {
    for (uint32_t i = 26000; i < 27000; ++i) ASSERT_TRUE(e.Set(key_of(i), value_of(i), i).ok());
    for (uint32_t i = 2; i < 27000; i += 19) ASSERT_TRUE(e.Delete(key_of(i), 80000 + i).ok());
  });
  EXPECT_EQ(fresh, 4150547541u);
  EXPECT_EQ(rebuilt, 2335667556u);
  EXPECT_EQ(over_base, 516964822u);
}

TEST_F(IndexCheckpointTest, IndexesComeFromAFittingCheckpoint) {
  // A checkpoint of the whole log whose key index holds only a key the log
  // never had shows that the open took its indexes from the file and
  // re-indexed nothing of the prefix it covers.
  const std::string dir = CheckpointedDir();
  const std::string log = dir + "/values.data";
  const int fd = ::open(log.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  CheckpointCover cover;
  bool ok = false;
  const int64_t end = WalkLog(fd, 0, -1, nullptr, &cover, &ok);
  ::close(fd);
  ASSERT_TRUE(ok);
  EXPECT_EQ(end, static_cast<int64_t>(test::ReadFile(log).size()));
  auto index = NewSegmentTree();
  index->Insert("planted", IndexEntry{0, 7});
  ASSERT_TRUE(WriteCheckpoint(CheckpointPath(dir), cover, *index, nullptr).ok());
  auto e =
      NewEngine(dir, {WithCheckpoint(true), [](EngineConfig& c) { c.EnableValueIndex = false; }});
  ASSERT_TRUE(e.ok());
  EXPECT_EQ((*e)->KeyCount(), 1);
  EXPECT_EQ((*e)->GetLastCommitIndex(), cover.last_commit_index);
  ASSERT_TRUE((*e)->Close().ok());
}

TEST_F(IndexCheckpointTest, OffWritesNoCheckpointAndIgnoresOne) {
  const std::string dir = CheckpointedDir();
  const std::string before = test::ReadFile(CheckpointPath(dir));
  auto e = NewEngine(dir);
  ASSERT_TRUE(e.ok());
  ASSERT_TRUE((*e)->Set("new", "value", 1).ok());
  ASSERT_TRUE((*e)->Compact().ok());
  ASSERT_TRUE((*e)->Close().ok());
  EXPECT_EQ(test::ReadFile(CheckpointPath(dir)), before);
  const std::string fresh = test::NewTempDir();
  auto f = NewEngine(fresh);
  ASSERT_TRUE(f.ok());
  ASSERT_TRUE((*f)->Set("k", "v", 1).ok());
  ASSERT_TRUE((*f)->Close().ok());
  EXPECT_FALSE(test::FileExists(CheckpointPath(fresh)));
  // The stale checkpoint no longer fits the compacted log.
  ExpectSameAnswers(dir);
}

}  // namespace
}  // namespace db
