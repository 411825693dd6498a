#include "db/full_text_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "db/posting_set.h"
#include "util/utf8.h"
#include "util/wildcard.h"

namespace db {
namespace {

using Keys = std::vector<std::string>;

// Joins text pieces. (A string literal + std::string draws a false
// -Wrestrict from g++ 12 at -O3.)
template <typename... Parts>
std::string Cat(const Parts&... parts) {
  std::string s;
  (s.append(parts), ...);
  return s;
}

// Tokens found the slow way: decode every code point and cut at each one
// that is not an ASCII letter or digit.
std::vector<std::string> ReferenceTokens(std::string_view value) {
  std::vector<std::string> tokens;
  std::string current;
  for (std::size_t i = 0; i < value.size();) {
    char32_t cp;
    const std::size_t len = DecodeUtf8(value, i, &cp);
    if (IsTokenChar(cp)) {
      current.append(value.substr(i, len));
    } else if (!current.empty()) {
      tokens.push_back(current);
      current.clear();
    }
    i += len;
  }
  if (!current.empty()) tokens.push_back(current);
  return tokens;
}

Keys SearchOf(const FullTextIndex& index, std::string_view pattern) {
  Keys keys = {"left over from an earlier call"};
  const bool found = index.Search(pattern, &keys);
  EXPECT_EQ(found, !keys.empty()) << "pattern " << pattern;
  return keys;
}

TEST(TokenizeTest, SplitsAtEveryCodePointThatIsNoAsciiLetterOrDigit) {
  const struct {
    std::string value;
    std::vector<std::string> tokens;
  } kCases[] = {
      {"", {}},
      {"--", {}},
      {"a1 b2", {"a1", "b2"}},
      {"\xC3\x9Cn\xC3\xAF" "code", {"n", "code"}},  // "Ünïcode"
      {"x.y.x", {"x", "y", "x"}},
      {"name=User42;role=admin;active=true", {"name", "User42", "role", "admin", "active", "true"}},
      {"a*b?c:d", {"a", "b", "c", "d"}},
      {"ab\xFF" "cd\xC3", {"ab", "cd"}},          // invalid bytes separate tokens
      {"ab\xE2\x80\x83" "cd", {"ab", "cd"}},      // U+2003, a non-ASCII space
      {"h\xC3\xA9llo W0rld", {"h", "llo", "W0rld"}},
      {"CamelCase", {"CamelCase"}},
      {"\xEF\xBF\xBDz", {"z"}},                    // a real U+FFFD
  };
  for (const auto& c : kCases) {
    const std::vector<std::string_view> views = tokenize(c.value);
    std::vector<std::string> tokens(views.begin(), views.end());
    EXPECT_EQ(tokens, c.tokens) << "value " << c.value;
    EXPECT_EQ(tokens, ReferenceTokens(c.value)) << "value " << c.value;
    for (std::string_view v : views) {
      EXPECT_GE(v.data(), c.value.data());
      EXPECT_LE(v.data() + v.size(), c.value.data() + c.value.size());
    }
  }
}

TEST(TokenizeTest, AgreesWithDecodingOnRandomBytes) {
  std::mt19937 rng(7);
  const std::string kBytes = "aZ09 .*?\x80\xBF\xC2\xC3\xA9\xE2\x82\xAC\xED\xA0\xF0\x9F\xF4\xFF";
  for (int round = 0; round < 2000; ++round) {
    std::string value;
    const int len = static_cast<int>(rng() % 12);
    for (int i = 0; i < len; ++i) value += kBytes[rng() % kBytes.size()];
    const std::vector<std::string_view> views = tokenize(value);
    EXPECT_EQ(std::vector<std::string>(views.begin(), views.end()), ReferenceTokens(value))
        << "value " << value;
  }
}

TEST(FullTextIndexTest, KeyIsListedOncePerToken) {
  FullTextIndex index;
  index.Add("k", "a b");
  index.Add("k", "a b");
  index.Add("k2", "x x");
  EXPECT_EQ(SearchOf(index, "a"), Keys{"k"});
  EXPECT_EQ(SearchOf(index, "x"), Keys{"k2"});
  EXPECT_EQ(index.TokenCount(), 3u);
  // One removal takes the key out, however often the token stood in the value.
  index.Remove("k", "a");
  EXPECT_EQ(SearchOf(index, "a"), Keys{});
  EXPECT_EQ(SearchOf(index, "b"), Keys{"k"});
}

TEST(FullTextIndexTest, RemoveTakesOutOnlyTheNamedKeyAndTokens) {
  FullTextIndex index;
  index.Add("k1", "alpha beta");
  index.Add("k2", "beta");
  index.Add("k3", "--");  // no tokens: not indexed at all
  index.Remove("k1", "gamma");
  index.Remove("k2", "alpha");
  index.Remove("nobody", "alpha beta");
  EXPECT_EQ(SearchOf(index, "alpha"), Keys{"k1"});
  EXPECT_EQ(SearchOf(index, "beta"), (Keys{"k1", "k2"}));
  EXPECT_EQ(index.TokenCount(), 2u);

  index.Remove("k1", "beta");
  EXPECT_EQ(SearchOf(index, "beta"), Keys{"k2"});
  index.Remove("k2", "beta");
  EXPECT_EQ(SearchOf(index, "beta"), Keys{});
  EXPECT_EQ(SearchOf(index, "*bet*"), Keys{});
  EXPECT_EQ(index.TokenCount(), 1u);
  index.Remove("k1", "alpha");
  EXPECT_EQ(index.TokenCount(), 0u);
  EXPECT_EQ(SearchOf(index, "*"), Keys{});
}

TEST(FullTextIndexTest, SearchOfEmptyIndexFindsNothing) {
  FullTextIndex index;
  for (const char* pattern : {"", "admin", "*", "**", "adm*", "*dmi*", "a?c"}) {
    EXPECT_EQ(SearchOf(index, pattern), Keys{}) << pattern;
  }
}

TEST(FullTextIndexTest, SearchPatterns) {
  FullTextIndex index;
  index.Add("user:1", "name=User1;role=admin;active=true");
  index.Add("user:2", "name=User2;role=guest;active=true");
  index.Add("z", "administrator");
  index.Add("a.b", "badminton");
  index.Add("a-c", "ADMIN adm");
  index.Add("\xFFkey", "h\xC3\xA9llo");
  index.Add("none", "-- ..");
  const struct {
    const char* pattern;
    Keys keys;
  } kCases[] = {
      {"admin", {"user:1"}},
      {"ad?in", {}},  // without a star "?" is literal
      {"", {}},
      {"adm", {"a-c"}},
      {"adm*", {"a-c", "user:1", "z"}},
      {"*dmin*", {"a.b", "user:1", "z"}},
      {"*dmin", {"user:1"}},
      {"ad?in*", {"user:1", "z"}},
      {"*ADMIN*", {"a-c"}},  // case is kept
      {"User*", {"user:1", "user:2"}},
      {"User?*", {"user:1", "user:2"}},
      {"*", {"a-c", "a.b", "user:1", "user:2", "z", "\xFFkey"}},
      {"***", {"a-c", "a.b", "user:1", "user:2", "z", "\xFFkey"}},
      {"?*", {"a-c", "a.b", "user:1", "user:2", "z", "\xFFkey"}},
      {"h*", {"\xFFkey"}},
      {"*llo", {"\xFFkey"}},
      {"h\xC3\xA9*", {}},  // non-token characters never match a token
      {"*=*", {}},
      {"*\xFF*", {}},
      {"*role=admin*", {}},
      {"*xyz*", {}},
  };
  for (const auto& c : kCases) EXPECT_EQ(SearchOf(index, c.pattern), c.keys) << c.pattern;
}

// A star search answers from a scan of the token bytes until the trigram
// lists are worth building, then from the lists: both must give the same
// keys. The tokens are laid out so that a scan of the bytes sees the run
// where no token holds it: across two neighbouring tokens, in a removed
// token's bytes, and around a token long enough to carry its size in the
// arena.
TEST(FullTextIndexTest, StarSearchGivesTheSameKeysBeforeAndAfterTheListsAreBuilt) {
  FullTextIndex index;
  const std::string long_token = Cat(std::string(70000, 'x'), "admin", std::string(10, 'y'));
  index.Add("across", "ad min");     // "admin" spans the tokens "ad" and "min"
  index.Add("gone", "xadminx");
  index.Add("plain", "role=admin");
  index.Add("long", Cat("a ", long_token));
  index.Add("tail", "nimda;superadministrator");
  index.Remove("gone", "xadminx");
  index.Add("other", "minad");
  const struct {
    const char* pattern;
    Keys keys;
  } cases[] = {
      {"*admin*", {"long", "plain", "tail"}},
      {"admin", {"plain"}},
      {"*admin", {"plain"}},
      {"admin*", {"plain"}},
      {"*dmin?s*", {"tail"}},
      {"*dmi*", {"long", "plain", "tail"}},
      {"*min*", {"across", "long", "other", "plain", "tail"}},
      {"*nad*", {"other"}},
      {"*xadminx*", {}},
  };
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) EXPECT_EQ(SearchOf(index, c.pattern), c.keys) << c.pattern;
    // Enough searches that the next round reads the trigram lists.
    for (int i = 0; i < 100; ++i) SearchOf(index, "*zzz*");
  }
}

// Many keys under one token, added and removed in random order, so the
// token's set passes through every size.
TEST(FullTextIndexTest, LargeTokenSetStaysExactWhileGrowingAndShrinking) {
  FullTextIndex index;
  std::vector<std::string> keys;
  for (int i = 0; i < 1500; ++i) keys.push_back(Cat("k", std::to_string(i)));
  std::mt19937 rng(3);
  std::set<std::string> expected;
  auto check = [&] {
    EXPECT_EQ(SearchOf(index, "common"), Keys(expected.begin(), expected.end()))
        << "size " << expected.size();
  };
  for (int pass = 0; pass < 2; ++pass) {
    std::shuffle(keys.begin(), keys.end(), rng);
    for (std::size_t i = 0; i < keys.size(); ++i) {
      index.Add(keys[i], "common x");
      expected.insert(keys[i]);
      if (i < 80 || i % 97 == 0) check();
    }
    std::shuffle(keys.begin(), keys.end(), rng);
    for (std::size_t i = 0; i < keys.size(); ++i) {
      index.Remove(keys[i], "common");
      expected.erase(keys[i]);
      if (keys.size() - i < 80 || i % 97 == 0) check();
    }
    check();
  }
  EXPECT_EQ(SearchOf(index, "x").size(), keys.size());
}

// The index against a plain model: a map token -> keys, star patterns
// matched against every token with WildcardMatch.
class Model {
 public:
  void Add(const std::string& key, std::string_view value) {
    for (const std::string& t : ReferenceTokens(value)) sets_[t].insert(key);
  }
  void Remove(const std::string& key, std::string_view value) {
    for (const std::string& t : ReferenceTokens(value)) {
      auto it = sets_.find(t);
      if (it == sets_.end()) continue;
      it->second.erase(key);
      if (it->second.empty()) sets_.erase(it);
    }
  }
  Keys Search(const std::string& pattern) const {
    std::set<std::string> found;
    if (pattern.find('*') == std::string::npos) {
      auto it = sets_.find(pattern);
      if (it != sets_.end()) found = it->second;
    } else {
      for (const auto& [token, keys] : sets_) {
        if (WildcardMatch(token, pattern)) found.insert(keys.begin(), keys.end());
      }
    }
    return Keys(found.begin(), found.end());
  }
  std::size_t TokenCount() const { return sets_.size(); }
  std::vector<std::string> Tokens() const {
    std::vector<std::string> tokens;
    for (const auto& [token, keys] : sets_) tokens.push_back(token);
    return tokens;
  }

 private:
  std::map<std::string, std::set<std::string>> sets_;
};

class RandomText {
 public:
  explicit RandomText(uint32_t seed) : rng_(seed) {}

  std::size_t Below(std::size_t n) { return rng_() % n; }

  // Letters from a small alphabet, so that tokens share trigrams.
  std::string Run(std::size_t len) {
    static const char kAlphabet[] = "abcAB01";
    std::string s;
    for (std::size_t i = 0; i < len; ++i) s += kAlphabet[Below(sizeof(kAlphabet) - 1)];
    return s;
  }

  std::string Separator() {
    static const char* const kSeparators[] = {" ", "=", ";", ".", "*", "?", "\xC3\xA9", "\xFF", "--"};
    return kSeparators[Below(std::size(kSeparators))];
  }

  std::string Value(uint64_t* unique) {
    std::string value;
    const std::size_t parts = Below(5);
    for (std::size_t i = 0; i < parts; ++i) {
      if (i > 0 || Below(2) == 0) value += Separator();
      switch (Below(4)) {
        case 0:  // a token most keys share, so its set gets large
          value += Below(2) == 0 ? "common" : "true";
          break;
        case 1:  // a token of its own, which dies with the key's value
          value += Cat("u", std::to_string((*unique)++));
          break;
        default:
          value += Run(1 + Below(7));
      }
    }
    return value;
  }

  // Runs of 0 to 6 characters, "?", "*" and characters that no token holds,
  // or a piece of a live token dressed with wildcards.
  std::string Pattern(const std::vector<std::string>& tokens) {
    if (!tokens.empty() && Below(2) == 0) {
      std::string t = tokens[Below(tokens.size())];
      const std::size_t from = Below(t.size());
      t = t.substr(from, Below(t.size() - from + 1));
      if (!t.empty() && Below(3) == 0) t[Below(t.size())] = '?';
      switch (Below(4)) {
        case 0: return Cat("*", t, "*");
        case 1: return Cat(t, "*");
        case 2: return Cat("*", t);
        default: return t;
      }
    }
    std::string p;
    const std::size_t parts = Below(5);
    for (std::size_t i = 0; i < parts; ++i) {
      switch (Below(6)) {
        case 0: p += '*'; break;
        case 1: p += '?'; break;
        case 2: p += Below(2) == 0 ? "=" : "\xC3\xA9"; break;
        default: p += Run(Below(7));
      }
    }
    return p;
  }

 private:
  std::mt19937 rng_;
};

TEST(FullTextIndexTest, MatchesBruteForceModelUnderRandomWrites) {
  FullTextIndex index;
  Model model;
  RandomText random(11);
  std::map<std::string, std::string> current;  // each key's last added value
  uint64_t unique = 0;
  for (int op = 0; op < 12000; ++op) {
    const std::string key = Cat("key", std::to_string(random.Below(150)));
    if (random.Below(3) == 0) {
      // Remove mostly the value the key holds, sometimes any value.
      std::string value = current.count(key) != 0 && random.Below(4) != 0
                              ? current[key]
                              : random.Value(&unique);
      index.Remove(key, value);
      model.Remove(key, value);
    } else {
      // Like a write: the old value's tokens leave, the new ones enter;
      // sometimes like a replay, where the old tokens stay.
      if (current.count(key) != 0 && random.Below(5) != 0) {
        index.Remove(key, current[key]);
        model.Remove(key, current[key]);
      }
      current[key] = random.Value(&unique);
      index.Add(key, current[key]);
      model.Add(key, current[key]);
    }
    if (op % 150 == 0) {
      ASSERT_EQ(index.TokenCount(), model.TokenCount()) << "after op " << op;
      const std::vector<std::string> tokens = model.Tokens();
      for (int i = 0; i < 25; ++i) {
        const std::string pattern = random.Pattern(tokens);
        ASSERT_EQ(SearchOf(index, pattern), model.Search(pattern))
            << "pattern " << pattern << " after op " << op;
      }
    }
  }
}

std::vector<uint32_t> IdsOf(const PostingSet& set) {
  std::vector<uint32_t> ids;
  set.ForEach([&ids](uint32_t id) { ids.push_back(id); });
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Ids go in and out in patterns that drive a set through each layout and
// back; after every step it must hold exactly the ids of a std::set.
TEST(PostingSetTest, EveryLayoutHoldsExactlyTheIdsPutIn) {
  using Layout = PostingSet::Layout;
  const struct {
    const char* name;
    uint32_t count;
    uint32_t stride;  // ids are i * stride (+ a shuffle of their order)
    bool shuffled;
    Layout full;      // the layout once all are in
    bool out_shuffled = false;  // taken out in the order put in, not from the top
  } kCases[] = {
      {"two", 2, 1, false, Layout::kInline},
      {"few", 50, 1000, true, Layout::kSorted},
      {"dense ascending", 5000, 1, false, Layout::kBitmap},
      {"dense shuffled", 5000, 3, true, Layout::kBitmap},
      {"sparse", 3000, 100003, true, Layout::kPacked},
      {"sparse ascending", 3000, 4099, false, Layout::kPacked},
      {"sparse, out at random", 3000, 101, true, Layout::kPacked, true},
      {"gaps of four bytes", 200, 21474836, true, Layout::kPacked},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<uint32_t> ids;
    for (uint32_t i = 0; i < c.count; ++i) ids.push_back(i * c.stride + 7);
    std::mt19937 rng(c.count);
    if (c.shuffled) std::shuffle(ids.begin(), ids.end(), rng);
    PostingSet set;
    std::set<uint32_t> model;
    auto check = [&] {
      ASSERT_EQ(set.size(), model.size());
      ASSERT_EQ(IdsOf(set), std::vector<uint32_t>(model.begin(), model.end()));
    };
    for (std::size_t i = 0; i < ids.size(); ++i) {
      ASSERT_TRUE(set.Insert(ids[i]));
      ASSERT_FALSE(set.Insert(ids[i]));
      model.insert(ids[i]);
      if (i < 100 || i % 211 == 0) check();
    }
    check();
    EXPECT_EQ(set.layout(), c.full);
    ASSERT_FALSE(set.Erase(1));  // never put in (every id is 7 mod stride)
    // Take out from the top, so a bitmap gets sparse before it gets small;
    // or at random, so that chunks thin out everywhere and are joined.
    if (!c.out_shuffled) std::sort(ids.begin(), ids.end(), std::greater<>());
    for (std::size_t i = 0; i < ids.size(); ++i) {
      ASSERT_TRUE(set.Erase(ids[i]));
      ASSERT_FALSE(set.Erase(ids[i]));
      model.erase(ids[i]);
      if (ids.size() - i < 100 || i % 211 == 0) check();
      // Moved sets keep their ids.
      if (i == ids.size() / 2) {
        PostingSet moved(std::move(set));
        set = std::move(moved);
        check();
      }
    }
    EXPECT_EQ(set.layout(), Layout::kInline);
    EXPECT_EQ(set.HeapBytes(), 0u);
  }
}

// Ids drawn at random from a range go in and out, checked against a
// std::set after every call: in a sparse range the chunks of gaps take ids
// before, inside and past their own, split when full, lose their first,
// last and middle ids, empty and are joined; in a denser one the set also
// crosses between chunks and a bitmap; in one near 2^32 its gaps take up
// to five bytes.
TEST(PostingSetTest, RandomInsertsAndErasesMatchAStdSet) {
  const struct {
    const char* name;
    uint32_t base;
    uint32_t range;
    int insert_share;  // of 10 calls
  } kCases[] = {
      {"sparse", 0, 4000000, 6},
      {"sparse, shrinking", 1000, 4000000, 4},
      {"around the bitmap's density", 0, 96000, 6},
      {"near the largest id", 0xF0000000u, 0x0FFFFFFEu, 6},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::mt19937 rng(c.range);
    PostingSet set;
    std::set<uint32_t> model;
    // Filled first, so that the shrinking case has ids to lose.
    for (int i = 0; i < 1500; ++i) {
      const uint32_t id = c.base + rng() % c.range;
      ASSERT_EQ(set.Insert(id), model.insert(id).second);
    }
    for (int step = 0; step < 6000; ++step) {
      const bool insert = static_cast<int>(rng() % 10) < c.insert_share;
      uint32_t id = c.base + rng() % c.range;
      // Half the erases take an id that is there.
      if (!insert && !model.empty() && rng() % 2 == 0) {
        const auto it = model.lower_bound(id);
        id = it == model.end() ? *model.begin() : *it;
      }
      if (insert) {
        ASSERT_EQ(set.Insert(id), model.insert(id).second) << step;
      } else {
        ASSERT_EQ(set.Erase(id), model.erase(id) == 1) << step;
      }
      ASSERT_EQ(set.size(), model.size()) << step;
      if (step % 97 == 0 || model.size() < 200) {
        ASSERT_EQ(IdsOf(set), std::vector<uint32_t>(model.begin(), model.end())) << step;
      }
    }
    ASSERT_EQ(IdsOf(set), std::vector<uint32_t>(model.begin(), model.end()));
    while (!model.empty()) {
      ASSERT_TRUE(set.Erase(*model.begin()));
      model.erase(model.begin());
    }
    EXPECT_TRUE(set.empty());
    EXPECT_EQ(set.HeapBytes(), 0u);
  }
}

// A dense set that loses its low ids while a far id comes in turns back
// into chunks of gaps, and still holds exactly its ids.
TEST(PostingSetTest, BitmapThatTurnsSparseBecomesChunks) {
  PostingSet set;
  std::set<uint32_t> model;
  for (uint32_t id = 0; id < 4096; ++id) {
    set.Insert(id);
    model.insert(id);
  }
  EXPECT_EQ(set.layout(), PostingSet::Layout::kBitmap);
  for (uint32_t id = 0; id < 4096; id += 2) {
    set.Erase(id);
    model.erase(id);
  }
  set.Insert(3000000);
  model.insert(3000000);
  EXPECT_EQ(set.layout(), PostingSet::Layout::kPacked);
  EXPECT_EQ(IdsOf(set), std::vector<uint32_t>(model.begin(), model.end()));
}

// A set built from sorted ids, in each layout, holds exactly those ids and
// gives them back in ascending order; ids of 2^31
// and above, which do not fit inline, take the array instead.
TEST(PostingSetTest, BuiltFromSortedIdsGivesThemBackInOrder) {
  using Layout = PostingSet::Layout;
  const struct {
    const char* name;
    std::vector<uint32_t> ids;
    Layout layout;
  } kCases[] = {
      {"none", {}, Layout::kInline},
      {"two", {5, 9}, Layout::kInline},
      {"two large", {7, 0x80000001u}, Layout::kInline},
      {"one too large for inline", {0x80000000u}, Layout::kSorted},
      {"two too large for inline", {0x80000000u, UINT32_MAX - 1}, Layout::kSorted},
      {"few", {1, 4, 1000, 50000}, Layout::kSorted},
      {"dense",
       [] {
         std::vector<uint32_t> v;
         for (uint32_t i = 0; i < 3000; i += 2) v.push_back(i);
         return v;
       }(),
       Layout::kBitmap},
      {"sparse",
       [] {
         std::vector<uint32_t> v;
         for (uint32_t i = 0; i < 500; ++i) v.push_back(i * 100003 + 11);
         return v;
       }(),
       Layout::kPacked},
      {"gap of five bytes",
       [] {
         std::vector<uint32_t> v;
         for (uint32_t i = 0; i < 100; ++i) v.push_back(i * 9);
         v.push_back(UINT32_MAX - 1);
         return v;
       }(),
       Layout::kPacked},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    PostingSet set = PostingSet::FromSorted(c.ids.data(), c.ids.size());
    EXPECT_EQ(set.layout(), c.layout);
    EXPECT_EQ(set.size(), c.ids.size());
    EXPECT_EQ(set.empty(), c.ids.empty());
    std::vector<uint32_t> got;
    set.ForEachAscending([&got](uint32_t id) { got.push_back(id); });
    EXPECT_EQ(got, c.ids);
    // It goes on like a set filled one id at a time.
    if (!c.ids.empty()) {
      EXPECT_FALSE(set.Insert(c.ids.back()));
      EXPECT_TRUE(set.Erase(c.ids.front()));
      EXPECT_FALSE(set.Erase(c.ids.front()));
      EXPECT_EQ(IdsOf(set), std::vector<uint32_t>(c.ids.begin() + 1, c.ids.end()));
      EXPECT_TRUE(set.Insert(c.ids.front()));
      EXPECT_EQ(IdsOf(set), c.ids);
    }
  }
}

// A key listed under hundreds of tokens counts them past what a byte
// holds: taking out some of its tokens keeps it (its id is not handed to
// the next key), and taking out the last ones lets it go.
TEST(FullTextIndexTest, KeyUnderHundredsOfTokensLeavesWithItsLastToken) {
  const auto tokens = [](int from, int to) {
    std::string value;
    for (int i = from; i < to; ++i) value += "t" + std::to_string(i) + " ";
    return value;
  };
  FullTextIndex index;
  index.Add("k", tokens(0, 300));
  index.Remove("k", tokens(0, 100));
  index.Add("m", "x");
  std::vector<std::string> keys;
  EXPECT_TRUE(index.Search("t250", &keys));
  EXPECT_EQ(keys, std::vector<std::string>({"k"}));
  EXPECT_FALSE(index.Search("t50", &keys));
  EXPECT_TRUE(index.Search("*", &keys));
  EXPECT_EQ(keys, std::vector<std::string>({"k", "m"}));
  index.Remove("k", tokens(100, 299));
  EXPECT_TRUE(index.Search("*", &keys));
  EXPECT_EQ(keys, std::vector<std::string>({"k", "m"}));
  index.Remove("k", tokens(299, 300));
  EXPECT_TRUE(index.Search("*", &keys));
  EXPECT_EQ(keys, std::vector<std::string>({"m"}));
  index.Add("n", "t7");
  EXPECT_TRUE(index.Search("t7", &keys));
  EXPECT_EQ(keys, std::vector<std::string>({"n"}));
}

// Many keys with long names and tokens of their own come and go, so the
// key arena is compacted and the token ids renumbered, with star searches
// in between that bring the trigram lists up to date at different points.
TEST(FullTextIndexTest, StaysExactWhileDictionariesCompact) {
  FullTextIndex index;
  Model model;
  const std::string pad(100, 'p');
  auto key_of = [&](int i) { return Cat("key-", pad, "-", std::to_string(i)); };
  auto value_of = [&](int i, int round) {
    return Cat("tok", std::to_string(i), "r", std::to_string(round), " shared t", std::to_string(i % 7));
  };
  const char* const kPatterns[] = {"*tok12*", "tok1*", "*r1", "*hare*", "*", "t3", "*ok?9*",
                                   "*99r0*"};
  auto check = [&](int round) {
    ASSERT_EQ(index.TokenCount(), model.TokenCount()) << "round " << round;
    for (const char* pattern : kPatterns) {
      ASSERT_EQ(SearchOf(index, pattern), model.Search(pattern))
          << "pattern " << pattern << " round " << round;
    }
  };
  constexpr int kKeys = 3000;
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < kKeys; ++i) {
      index.Add(key_of(i), value_of(i, round));
      model.Add(key_of(i), value_of(i, round));
      if (i == kKeys / 3) check(round);
    }
    check(round);
    // Most keys leave whole (every token of theirs), a few keep old tokens.
    for (int i = 0; i < kKeys; ++i) {
      if (i % 10 == 0) continue;
      index.Remove(key_of(i), value_of(i, round));
      model.Remove(key_of(i), value_of(i, round));
      if (i == kKeys / 2) check(round);
    }
    check(round);
  }
}

// A Set that changes a value takes the key's tokens out and puts new ones
// in. Rewriting every value again and again must leave the key dictionary's
// memory as it was (otherwise it fills with dead copies and is compacted and
// grown back on some writer's call), and a freed key's place, taken by
// another key of the same size or left behind by a compaction, must never
// give a key the wrong bytes.
TEST(FullTextIndexTest, RewrittenValuesReuseTheirKeysPlaces) {
  FullTextIndex index;
  Model model;
  constexpr int kKeys = 5000;
  // Keys of one tag all have the same size; "long" ones are longer.
  auto key_of = [](const char* tag, int i) { return Cat("key-", tag, "-", std::to_string(100000 + i)); };
  const std::string value = "shared word";
  auto add = [&](const std::string& key) {
    index.Add(key, value);
    model.Add(key, value);
  };
  auto remove = [&](const std::string& key) {
    index.Remove(key, value);
    model.Remove(key, value);
  };
  for (int i = 0; i < kKeys; ++i) add(key_of("a", i));
  auto rewrite_all = [&] {
    for (int i = 0; i < kKeys; ++i) {
      remove(key_of("a", i));
      add(key_of("a", i));
    }
  };
  rewrite_all();
  const std::size_t memory = index.ApproximateMemoryUsage();
  for (int round = 0; round < 4; ++round) rewrite_all();
  EXPECT_EQ(index.ApproximateMemoryUsage(), memory);
  ASSERT_EQ(SearchOf(index, "shared"), model.Search("shared"));

  // Each step: a key leaves, then another one comes (of the same size, of
  // another size), every tenth key staying; the removals of "long" keys
  // compact the dictionary part way through, so the last step takes freed
  // places from before and after that.
  const struct {
    const char* leaves;
    const char* comes;
  } kSteps[] = {{"a", "b"}, {"b", "long"}, {"long", nullptr}, {nullptr, "cccc"}};
  for (const auto& step : kSteps) {
    for (int i = 0; i < kKeys; ++i) {
      if (step.leaves != nullptr && i % 10 != 0) remove(key_of(step.leaves, i));
      if (step.comes != nullptr && (step.leaves == nullptr || i % 10 != 0)) {
        add(key_of(step.comes, i));
      }
    }
    ASSERT_EQ(SearchOf(index, "shared"), model.Search("shared"))
        << (step.leaves ? step.leaves : "-") << " -> " << (step.comes ? step.comes : "-");
  }
}

// The empty key leaves and comes back into its freed place while the key
// dictionary has never held a byte: the place is written over with no
// bytes (there is no storage to write into), and the key is found again.
TEST(FullTextIndexTest, EmptyKeyComesBackIntoAnEmptyDictionary) {
  FullTextIndex index;
  index.Add("", "first");
  index.Remove("", "first");
  index.Add("", "second");
  EXPECT_EQ(SearchOf(index, "second"), Keys{""});
  EXPECT_TRUE(SearchOf(index, "first").empty());
}

// Tokens and keys of every size class the dictionaries store apart (around
// 64 KiB), and values too big to be queued, mixed with small calls that are
// queued before and after them: every call must take effect in call order.
TEST(FullTextIndexTest, LongTokensAndKeysKeepTheirBytesAndOrder) {
  for (const std::size_t size : {std::size_t{65534}, std::size_t{65535}, std::size_t{65536},
                                 std::size_t{200000}}) {
    SCOPED_TRACE(size);
    FullTextIndex index;
    Model model;
    const std::string long_token = Cat(std::string(size - 1, 'L'), "z");
    const std::string long_key(size, 'K');
    const auto both_add = [&](const std::string& key, const std::string& value) {
      index.Add(key, value);
      model.Add(key, value);
    };
    const auto both_remove = [&](const std::string& key, const std::string& value) {
      index.Remove(key, value);
      model.Remove(key, value);
    };
    both_add("small", "a b");
    both_add(long_key, Cat("a ", long_token));
    both_add("small", long_token);
    both_remove("small", "a");
    both_add("other", Cat(long_token, " c"));
    both_remove(long_key, long_token);
    both_add(long_key, "c");
    for (const std::string& pattern :
         {std::string("a"), std::string("b"), std::string("c"), long_token, std::string("*Lz"),
          std::string("*LLL*"), std::string("*"), Cat(long_token.substr(0, 5), "*")}) {
      // (Compared whole but not printed: the keys run to 200 KB.)
      EXPECT_TRUE(SearchOf(index, pattern) == model.Search(pattern))
          << "pattern " << pattern.substr(0, 20);
    }
    EXPECT_EQ(index.TokenCount(), model.TokenCount());
  }
}

// The loader applies batches on two threads, interning keys ahead of the
// token sets for batches of Adds alone; calls made one by one must give an
// index that answers every search, its token count and its memory figure
// alike. Batches of Adds alone, batches holding Removes (which free key ids
// that later Adds take again) and calls without tokens mix; batches of 2 KiB
// make many of each.
TEST(FullTextIndexConcurrencyTest, LoaderMatchesCallsMadeOneByOne) {
  FullTextIndex loaded, plain;
  RandomText random(23);
  std::map<std::string, std::string> current;
  uint64_t unique = 0;
  std::vector<std::string> tokens;  // of some values, for patterns
  {
    FullTextIndex::Loader loader(&loaded, 2048);
    std::thread feeder([&] {
      // Reused for every call: the loader must have copied what it keeps.
      std::string key, value;
      for (int b = 0; b < 300; ++b) {
        const bool adds_only = random.Below(3) != 0;
        const std::size_t n = random.Below(5) == 0 ? 0 : 1 + random.Below(400);
        for (std::size_t i = 0; i < n; ++i) {
          key = Cat("key", std::to_string(random.Below(2000)));
          bool add = adds_only || random.Below(3) != 0;
          if (!add) {
            value = current.count(key) != 0 && random.Below(5) != 0 ? current[key]
                                                                    : random.Value(&unique);
            plain.Remove(key, value);
            loader.Remove(key, value);
          } else {
            value = random.Value(&unique);
            current[key] = value;
            if (random.Below(50) == 0) tokens.push_back(value);
            plain.Add(key, value);
            loader.Add(key, value);
          }
          key.assign(key.size(), '#');
          value.assign(value.size(), '#');
        }
      }
    });
    feeder.join();
    loader.Finish();
  }
  ASSERT_EQ(loaded.TokenCount(), plain.TokenCount());
  EXPECT_EQ(loaded.ApproximateMemoryUsage(), plain.ApproximateMemoryUsage());
  std::vector<std::string> patterns = {"*", "common", "true", "*u1*", "u7*", "*0", "a?c"};
  for (const std::string& value : tokens) {
    for (const std::string& token : ReferenceTokens(value)) patterns.push_back(token);
  }
  for (int i = 0; i < 200; ++i) patterns.push_back(random.Pattern({}));
  for (const std::string& pattern : patterns) {
    ASSERT_EQ(SearchOf(loaded, pattern), SearchOf(plain, pattern)) << "pattern " << pattern;
  }
  // Both go on alike after the load.
  loaded.Remove("key1", current["key1"]);
  plain.Remove("key1", current["key1"]);
  EXPECT_EQ(loaded.TokenCount(), plain.TokenCount());
  EXPECT_EQ(loaded.ApproximateMemoryUsage(), plain.ApproximateMemoryUsage());
}

// A loader told how far through its calls it is sizes its id tables for
// the end of the load from the rate at which new keys and tokens came since
// the share told before: a load of new keys and tokens ends in smaller
// tables than doubling leaves; one whose keys and tokens were all seen
// early (values written over and over) sizes nothing, where a projection
// from the average rate since the start would size the tables for several
// times the ids they hold. The answers match a load told nothing.
TEST(FullTextIndexConcurrencyTest, LoaderToldItsSharesSizesItsTablesForTheEnd) {
  const struct {
    const char* name;
    uint32_t keys;    // distinct keys, written in turn
    uint32_t tokens;  // distinct own tokens, written in turn
    bool smaller;     // than a load told nothing; else the same size
  } kCases[] = {
      {"a new key and token with every call", 0, 0, true},
      {"keys and tokens written over and over", 3000, 700, false},
  };
  constexpr uint32_t kCalls = 120000;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    FullTextIndex told, untold;
    {
      FullTextIndex::Loader told_loader(&told, 2048);
      FullTextIndex::Loader untold_loader(&untold, 2048);
      for (uint32_t i = 0; i < kCalls; ++i) {
        const std::string key = Cat("key", std::to_string(c.keys == 0 ? i : i % c.keys));
        const std::string value =
            Cat("w", std::to_string(c.tokens == 0 ? i : i % c.tokens), " shared");
        told_loader.Add(key, value);
        untold_loader.Add(key, value);
        if (i == kCalls / 8 || i == kCalls / 4 || i == kCalls / 2) {
          told_loader.Expect(static_cast<double>(i) / kCalls);
        }
      }
      told_loader.Finish();
      untold_loader.Finish();
    }
    ASSERT_EQ(told.TokenCount(), untold.TokenCount());
    if (c.smaller) {
      EXPECT_LT(told.ApproximateMemoryUsage(), untold.ApproximateMemoryUsage());
    } else {
      EXPECT_EQ(told.ApproximateMemoryUsage(), untold.ApproximateMemoryUsage());
    }
    for (const char* pattern : {"shared", "w7", "w6*", "*99*"}) {
      ASSERT_EQ(SearchOf(told, pattern), SearchOf(untold, pattern)) << pattern;
    }
  }
}

// A batch prepared on one thread while the batch before it is applied on
// another must change the index exactly as its calls made one by one do:
// the saved bytes, which spell every key id, token id and set in order,
// are compared. Batches of Adds alone, batches holding Removes and keys
// changed twice in one batch mix; under ThreadSanitizer, any read of the
// index by Prepare would race with Apply.
TEST(FullTextIndexConcurrencyTest, BatchesPreparedAheadMatchCallsMadeOneByOne) {
  FullTextIndex prepared_index, plain;
  RandomText random(31);
  std::map<std::string, std::string> current;
  uint64_t unique = 0;
  struct Batch {
    std::vector<std::string> keys, values;
    std::vector<FullTextIndex::Change> changes;
    FullTextIndex::Prepared prepared;
  };
  constexpr int kBatches = 200;
  std::vector<std::unique_ptr<Batch>> batches;
  for (int b = 0; b < kBatches; ++b) {
    auto batch = std::make_unique<Batch>();
    const bool adds_only = random.Below(2) != 0;
    const std::size_t n = random.Below(6) == 0 ? 0 : 1 + random.Below(600);
    for (std::size_t i = 0; i < n; ++i) {
      const std::string key = Cat("key", std::to_string(random.Below(3000)));
      const bool add = adds_only || random.Below(3) != 0;
      std::string value = !add && current.count(key) != 0 ? current[key] : random.Value(&unique);
      if (add) current[key] = value;
      batch->keys.push_back(key);
      batch->values.push_back(std::move(value));
      batch->changes.push_back({add, {}, {}});
    }
    // The views once the strings have stopped moving.
    for (std::size_t i = 0; i < n; ++i) {
      batch->changes[i].key = batch->keys[i];
      batch->changes[i].value = batch->values[i];
      if (batch->changes[i].add) {
        plain.Add(batch->keys[i], batch->values[i]);
      } else {
        plain.Remove(batch->keys[i], batch->values[i]);
      }
    }
    batches.push_back(std::move(batch));
  }
  // Batch b + 1 is prepared while batch b is applied.
  FullTextIndex::Prepare(batches[0]->changes, &batches[0]->prepared);
  for (int b = 0; b < kBatches; ++b) {
    std::thread preparer;
    if (b + 1 < kBatches) {
      Batch* next = batches[static_cast<std::size_t>(b) + 1].get();
      preparer = std::thread([next] { FullTextIndex::Prepare(next->changes, &next->prepared); });
    }
    prepared_index.Apply(batches[static_cast<std::size_t>(b)]->prepared);
    if (preparer.joinable()) preparer.join();
  }
  std::string prepared_bytes, plain_bytes;
  prepared_index.SaveTo(&prepared_bytes);
  plain.SaveTo(&plain_bytes);
  EXPECT_EQ(prepared_index.TokenCount(), plain.TokenCount());
  EXPECT_TRUE(prepared_bytes == plain_bytes) << "the saved indexes differ";
  EXPECT_EQ(SearchOf(prepared_index, "*"), SearchOf(plain, "*"));
}

TEST(FullTextIndexConcurrencyTest, SearchesRunWhileWritersAddAndRemove) {
  FullTextIndex index;
  constexpr int kWriters = 3;
  constexpr int kKeysPerWriter = 100;
  constexpr int kRounds = 6;
  std::atomic<int> writers_left{kWriters};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&index, &writers_left, w] {
      for (int round = 0; round < kRounds; ++round) {
        for (int k = 0; k < kKeysPerWriter; ++k) {
          const std::string key = Cat("w", std::to_string(w), ":", std::to_string(k));
          const std::string value = Cat("shared writer", std::to_string(w), " r",
                                        std::to_string(round), "x", std::to_string(k));
          index.Add(key, value);
          if (round + 1 < kRounds) index.Remove(key, value);
        }
      }
      writers_left.fetch_sub(1);
    });
  }
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&index, &writers_left] {
      Keys keys;
      do {
        for (const char* pattern : {"shared", "*hare*", "writer1", "*riter*", "r?x*"}) {
          index.Search(pattern, &keys);
          EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
          EXPECT_EQ(std::adjacent_find(keys.begin(), keys.end()), keys.end());
          EXPECT_LE(keys.size(), static_cast<std::size_t>(kWriters * kKeysPerWriter));
          for (const std::string& key : keys) ASSERT_EQ(key[0], 'w');
        }
      } while (writers_left.load() > 0);
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(SearchOf(index, "shared").size(), std::size_t{kWriters * kKeysPerWriter});
  EXPECT_EQ(SearchOf(index, "writer1").size(), std::size_t{kKeysPerWriter});
  EXPECT_EQ(SearchOf(index, "r0x*"), Keys{});
  EXPECT_EQ(SearchOf(index, Cat("*", std::to_string(kRounds - 1), "x99")),
            (Keys{"w0:99", "w1:99", "w2:99"}));
}

// Star searches that start together right after many Adds all find the
// trigram lists behind and race to bring them up to date.
TEST(FullTextIndexConcurrencyTest, StarSearchesTogetherAfterAddsAgree) {
  FullTextIndex index;
  for (int round = 0; round < 5; ++round) {
    for (int i = 0; i < 2000; ++i) {
      index.Add(Cat("k", std::to_string(round), ":", std::to_string(i)),
                Cat("item", std::to_string(round * 2000 + i), " round", std::to_string(round)));
    }
    const std::string pattern = Cat("*tem", std::to_string(round * 2000 + 19), "*");
    std::atomic<int> ready{0};
    std::vector<Keys> found(4);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        ready.fetch_add(1);
        while (ready.load() < 4) {
        }
        index.Search(pattern, &found[t]);
      });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_FALSE(found[0].empty()) << pattern;
    for (int t = 1; t < 4; ++t) EXPECT_EQ(found[t], found[0]) << pattern;
    EXPECT_EQ(SearchOf(index, Cat("*ound", std::to_string(round))).size(), 2000u);
  }
}

}  // namespace
}  // namespace db
