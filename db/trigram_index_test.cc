#include "db/trigram_index.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace db {
namespace {

std::set<std::string> TrigramsOf(std::string_view s) {
  std::set<std::string> out;
  for (std::size_t i = 0; i + 3 <= s.size(); ++i) out.insert(std::string(s.substr(i, 3)));
  return out;
}

// The ids of the tokens holding every trigram of literal (a single run).
std::vector<uint32_t> Expected(const std::vector<std::pair<uint32_t, std::string>>& tokens,
                               std::string_view literal) {
  std::vector<uint32_t> ids;
  const std::set<std::string> wanted = TrigramsOf(literal);
  for (const auto& [id, token] : tokens) {
    const std::set<std::string> held = TrigramsOf(token);
    bool all = true;
    for (const std::string& t : wanted) all = all && held.count(t) != 0;
    if (all) ids.push_back(id);
  }
  return ids;
}

// Token ids spaced so that the gaps between a list's ids take one to five
// bytes, lists that span many blocks and lists of a few ids: every search
// must give exactly the tokens holding its trigrams, in id order, before
// and after a renumbering that drops every third token.
TEST(TrigramIndexTest, CandidatesAreExactlyTheTokensHoldingEveryTrigram) {
  const struct {
    const char* name;
    uint32_t max_gap;  // ids advance by 1 to max_gap
  } kCases[] = {
      {"dense", 1},
      {"two-byte gaps", 300},
      {"three-byte gaps", 40000},
      {"wide gaps", 5000000},
  };
  const char* const kLiterals[] = {"abc",  "bcd",  "abcd", "x12", "123",
                                   "1234", "2345", "zzz",  "bc9"};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::mt19937 rng(c.max_gap);
    std::vector<std::pair<uint32_t, std::string>> tokens;
    TrigramIndex index;
    uint32_t id = 0;
    for (int i = 0; i < 600; ++i) {
      // Most tokens share "abc", a few "x12", and the digits vary.
      std::string token = (i % 7 == 0 ? "x12" : "abc") + std::to_string(rng() % 5000);
      if (i % 3 == 0) token += "d";
      index.Add(id, token);
      tokens.emplace_back(id, token);
      id += 1 + static_cast<uint32_t>(rng() % c.max_gap);
    }
    const auto check = [&] {
      for (const char* literal : kLiterals) {
        SCOPED_TRACE(literal);
        std::vector<uint32_t> ids;
        ASSERT_TRUE(index.Candidates(std::string("*") + literal + "*", &ids));
        EXPECT_EQ(ids, Expected(tokens, literal));
      }
      std::vector<uint32_t> ids;
      EXPECT_FALSE(index.Candidates("*ab*c?*", &ids));
      EXPECT_TRUE(ids.empty());
    };
    check();

    std::vector<uint32_t> remap(id, TrigramIndex::kDropped);
    std::vector<std::pair<uint32_t, std::string>> kept;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      if (i % 3 == 1) continue;
      remap[tokens[i].first] = static_cast<uint32_t>(kept.size());
      kept.emplace_back(static_cast<uint32_t>(kept.size()), tokens[i].second);
    }
    index.Renumber(remap);
    tokens = kept;
    check();
    // The lists take new ids after a renumbering like before it.
    index.Add(static_cast<uint32_t>(tokens.size()), "abc1234");
    tokens.emplace_back(static_cast<uint32_t>(tokens.size()), "abc1234");
    check();
  }
}

}  // namespace
}  // namespace db
