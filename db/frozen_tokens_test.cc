#include "db/frozen_tokens.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "db/full_text_index.h"
#include "db/record_format.h"
#include "db/token_content.h"
#include "db/value_index.h"
#include "util/wildcard.h"

namespace db {
namespace {

// Keys of several blocks, some long; tokens whose lists are dense
// (bitmaps), sparse and long (several blocks of ids), single, and long
// themselves.
std::unique_ptr<FullTextIndex> Fixture(int n) {
  auto index = std::make_unique<FullTextIndex>();
  for (int i = 0; i < n; ++i) {
    std::string value = "id" + std::to_string(i) + (i % 3 == 0 ? " dense" : "");
    if (i % 9 == 1) value += " sparse";  // one id in nine: gaps, several blocks
    if (i == n / 2) value += " " + std::string(200, 'z');
    index->Add("key:" + std::to_string(i), value);
  }
  index->Add("", "empty");
  // Long keys that share little with their blocks' heads.
  for (int i = 0; i < n; i += 50) {
    index->Add("x" + std::to_string(i) + std::string(200, static_cast<char>('a' + i % 26)), "long");
  }
  return index;
}

std::string Layout(const FullTextIndex& index) {
  std::string bytes;
  FrozenTokens::Write(TokenContent::Of(index), &bytes);
  return bytes;
}

// Every key and token is found at its rank, each list holds exactly its
// keys, and a star pattern finds the tokens a test of each would.
TEST(FrozenTokensTest, FindsEveryKeyAndTokenAtItsRank) {
  const auto index = Fixture(700);
  const TokenContent content = TokenContent::Of(*index);
  const std::string bytes = Layout(*index);
  Result<FrozenTokens> opened = FrozenTokens::Open(bytes);
  ASSERT_TRUE(opened.ok()) << opened.status().message();
  const FrozenTokens& f = *opened;
  ASSERT_EQ(f.KeyCount(), content.keys.size());
  ASSERT_EQ(f.TokenCount(), content.tokens.size());
  FrozenTokens::Reader keys(f, FrozenTokens::Dictionary::kKeys);
  for (uint32_t k = 0; k < f.KeyCount(); ++k) {
    uint32_t number = UINT32_MAX;
    ASSERT_TRUE(f.FindKey(content.keys[k], &number)) << content.keys[k];
    EXPECT_EQ(number, k);
    EXPECT_EQ(keys.At(k), content.keys[k]);
    // A read that starts in the middle of a block.
    EXPECT_EQ(FrozenTokens::Reader(f, FrozenTokens::Dictionary::kKeys).At(k), content.keys[k]);
    EXPECT_FALSE(f.FindKey(std::string(content.keys[k]) + "!", &number));
  }
  for (uint32_t t = 0; t < f.TokenCount(); ++t) {
    uint32_t number = UINT32_MAX;
    ASSERT_TRUE(f.FindToken(content.tokens[t], &number));
    EXPECT_EQ(number, t);
    const std::vector<uint32_t> want(
        content.postings.begin() + static_cast<std::ptrdiff_t>(content.PostingBegin(t)),
        content.postings.begin() + static_cast<std::ptrdiff_t>(content.posting_ends[t]));
    std::vector<uint32_t> got;
    f.AppendKeys(t, &got);
    ASSERT_EQ(got, want) << content.tokens[t];
    EXPECT_EQ(f.PostingCount(t), want.size());
    for (uint32_t k = 0; k < f.KeyCount(); k += 5) {
      EXPECT_EQ(f.Holds(t, k), std::binary_search(want.begin(), want.end(), k));
    }
  }
  // Keys copied out for a search, a few from each block and all of some.
  std::vector<uint32_t> numbers;
  for (uint32_t k = 0; k < f.KeyCount(); k += (k % 40 < 20 ? 3 : 1)) numbers.push_back(k);
  std::string bytes_out;
  std::vector<uint32_t> sizes;
  f.AppendKeyBytes(numbers.data(), numbers.size(), &bytes_out, &sizes);
  ASSERT_EQ(sizes.size(), numbers.size());
  std::size_t at = 0;
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    EXPECT_EQ(bytes_out.substr(at, sizes[i]), content.keys[numbers[i]]);
    at += sizes[i];
  }
  uint32_t number;
  EXPECT_FALSE(f.FindKey("key:", &number));
  EXPECT_FALSE(f.FindKey("zzz", &number));
  EXPECT_FALSE(f.FindToken("", &number));
  EXPECT_FALSE(f.FindToken("id", &number));
  for (const char* pattern : {"id1*", "*d12*", "*z*", "*zzzz*", "*ns*", "?d*", "*9", "*q*"}) {
    std::vector<uint32_t> want;
    for (uint32_t t = 0; t < content.tokens.size(); ++t) {
      if (WildcardMatch(content.tokens[t], pattern)) want.push_back(t);
    }
    std::vector<uint32_t> got;
    f.MatchTokens(pattern, &got);
    EXPECT_EQ(got, want) << pattern;
  }
}

// Header and index damage that Open refuses, each with its message.
TEST(FrozenTokensTest, OpenRefusesLayoutsThatDoNotHoldTogether) {
  const std::string good = Layout(*Fixture(40));
  ASSERT_TRUE(FrozenTokens::Open(good).ok());
  struct Case {
    const char* name;
    std::string bytes;
    const char* message;
  };
  auto with = [&](std::size_t at, uint64_t v, int width) {
    std::string b = good;
    PutFixed(b.data() + at, v, width);
    return b;
  };
  const uint64_t key_blocks_at = GetFixed(good.data() + 24, 8);
  const uint64_t token_index_at = GetFixed(good.data() + 32, 8);
  // Counts changed by a bit that keeps their number of blocks.
  const auto key_count = static_cast<uint32_t>(GetFixed(good.data() + 4, 4));
  const auto token_count = static_cast<uint32_t>(GetFixed(good.data() + 8, 4));
  auto blocks = [](uint32_t n, uint32_t per) { return (n + per - 1) / per; };
  ASSERT_EQ(blocks(key_count ^ 0x01, FrozenTokens::kKeysPerBlock),
            blocks(key_count, FrozenTokens::kKeysPerBlock));
  ASSERT_EQ(blocks(token_count ^ 0x04, FrozenTokens::kTokensPerBlock),
            blocks(token_count, FrozenTokens::kTokensPerBlock));
  const Case cases[] = {
      {"empty", "", "damaged token base: too short"},
      {"header cut", good.substr(0, 40), "damaged token base: too short"},
      {"tail cut", good.substr(0, good.size() - 1), "damaged token base: sections out of order"},
      {"byte added", good + "x", "damaged token base: sections out of order"},
      {"magic", with(0, 0x12345678, 4), "damaged token base: bad magic"},
      {"more keys", with(4, 40 * 16, 4), "damaged token base: index sizes do not match the counts"},
      {"section past the end", with(48, good.size() + 1, 8),
       "damaged token base: sections out of order"},
      {"key block past its section", with(key_blocks_at - 8, token_index_at, 8),
       "damaged token base: key index out of order"},
      {"token block before the one before", with(token_index_at + 16, 0, 8),
       "damaged token base: token index out of order"},
      {"key count within its blocks", with(4, key_count ^ 0x01, 4),
       "damaged token base: last key block does not hold the key count"},
      {"token count within its blocks", with(8, token_count ^ 0x04, 4),
       "damaged token base: last token block does not hold the token count"},
  };
  for (const Case& c : cases) {
    Result<FrozenTokens> opened = FrozenTokens::Open(c.bytes);
    ASSERT_FALSE(opened.ok()) << c.name;
    EXPECT_EQ(opened.status().message(), c.message) << c.name;
  }
}

// Any byte of the layout changed: Open refuses, or every call on the view
// (and on an overlay over it) stays inside the bytes. The bytes sit in a
// buffer of their exact size, so that a read past them is a fault under
// the address sanitizer.
TEST(FrozenTokensTest, DamagedBytesAreRefusedOrReadInBounds) {
  const std::string good = Layout(*Fixture(1200));
  const char* const kPatterns[] = {"dense", "sparse", "id7", "*", "*d1*", "id2?*", "*zzz*", "*e"};
  int opened_count = 0;
  // Every byte of the header, then bytes an odd stride apart (a few
  // hundred in all), so that each section and each kind of entry takes
  // some of the damage: all bits flipped, the top one flipped (which turns
  // a varint's last byte into a middle one and back), or a varint of a
  // quarter billion written over four bytes (a size or gap that reaches far
  // past the end).
  const std::size_t stride = good.size() / 250 | 1;
  int step = 0;
  for (std::size_t at = 0; at < good.size(); at += at < FrozenTokens::kHeaderBytes ? 1 : stride) {
    std::unique_ptr<char[]> buffer(new char[good.size()]);
    std::memcpy(buffer.get(), good.data(), good.size());
    switch (++step % 3) {
      case 0:
        buffer[at] = static_cast<char>(~buffer[at]);
        break;
      case 1:
        buffer[at] = static_cast<char>(buffer[at] ^ 0x80);
        break;
      default:
        for (std::size_t i = at; i < at + 4 && i < good.size(); ++i) {
          buffer[i] = static_cast<char>(i < at + 3 ? 0xFF : 0x0F);
        }
    }
    Result<FrozenTokens> opened = FrozenTokens::Open(std::string_view(buffer.get(), good.size()));
    if (!opened.ok()) continue;
    ++opened_count;
    const FrozenTokens& f = *opened;
    uint32_t number;
    f.FindKey("key:150", &number);
    f.FindToken("sparse", &number);
    FrozenTokens::Reader keys(f, FrozenTokens::Dictionary::kKeys);
    for (uint32_t k = 0; k < f.KeyCount(); k += 7) keys.At(k);
    std::vector<uint32_t> ids;
    for (uint32_t t = 0; t < f.TokenCount(); t += 3) {
      f.AppendKeys(t, &ids);
      f.Holds(t, 11);
    }
    ValueIndex overlay(f);
    overlay.Remove("key:3", "id3 dense");
    overlay.Add("key:3", "dense new");
    FullTextIndex::FoundKeys found;
    for (const char* pattern : kPatterns) overlay.SearchKeys(pattern, true, &found);
    std::string saved;
    overlay.SaveTo(&saved);
    overlay.TokenCount();
  }
  // The damage inside blocks and lists is left to the readers.
  EXPECT_GT(opened_count, 0);
}

}  // namespace
}  // namespace db
