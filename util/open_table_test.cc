#include "util/open_table.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

namespace db {
namespace {

// A key names its own home: K(home, n) lives from slot home % capacity on,
// so a case can put probe runs exactly where it wants them, across the end
// of the array included. 0 is the empty slot.
constexpr uint32_t K(uint32_t home, uint32_t n) { return home << 8 | n; }

template <bool kPow2>
struct KeyTraits {
  using Slot = uint32_t;
  static constexpr bool kPowerOfTwo = kPow2;
  bool IsEmpty(uint32_t slot) const { return slot == 0; }
  void Clear(uint32_t* slot) const { *slot = 0; }
  std::size_t Home(uint32_t key, std::size_t capacity) const { return (key >> 8) % capacity; }
};

// A set of keys on the probing, growing at a load of 3/4: by doubling when
// capacities are powers of two, by half otherwise (8, 12, 18, 27, ...).
template <bool kPow2>
class KeySet {
 public:
  using Probe = OpenTable<KeyTraits<kPow2>>;

  bool Contains(uint32_t key) const { return slots_[At(key)] == key; }
  bool Insert(uint32_t key) {
    if (Contains(key)) return false;
    if ((size_ + 1) * 4 > slots_.size() * 3) {
      std::vector<uint32_t> grown(kPow2 ? 2 * slots_.size() : slots_.size() + slots_.size() / 2);
      Probe::MoveAll(slots_.data(), slots_.size(), grown.data(), grown.size());
      slots_.swap(grown);
    }
    slots_[Probe::FirstEmpty(slots_.data(), slots_.size(), Home(key))] = key;
    ++size_;
    return true;
  }
  bool Erase(uint32_t key) {
    const std::size_t at = At(key);
    if (slots_[at] != key) return false;
    Probe::EraseAt(slots_.data(), slots_.size(), at);
    --size_;
    return true;
  }
  std::size_t FullSlots() const {
    std::size_t full = 0;
    for (uint32_t slot : slots_) full += slot != 0;
    return full;
  }
  std::size_t capacity() const { return slots_.size(); }

 private:
  std::size_t Home(uint32_t key) const { return KeyTraits<kPow2>().Home(key, slots_.size()); }
  std::size_t At(uint32_t key) const {
    return Probe::Probe(slots_.data(), slots_.size(), Home(key),
                        [key](uint32_t slot) { return slot == key; });
  }

  std::vector<uint32_t> slots_ = std::vector<uint32_t>(8, 0);
  std::size_t size_ = 0;
};

enum class Op { kInsert, kErase };
struct Step {
  Op op;
  uint32_t key;
};

struct Case {
  const char* name;
  std::vector<Step> steps;
};

// Runs steps on a KeySet and on a std::unordered_set side by side: every
// answer must agree, and after every step the table must find exactly the
// model's keys (and none of the other keys the case touched) with no stray
// slot left full.
template <bool kPow2>
void RunAgainstModel(const std::string& name, const std::vector<Step>& steps) {
  KeySet<kPow2> table;
  std::unordered_set<uint32_t> model;
  std::vector<uint32_t> touched;
  std::unordered_set<uint32_t> seen;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    if (seen.insert(step.key).second) touched.push_back(step.key);
    const std::string where = name + " step " + std::to_string(i) + " key " +
                              std::to_string(step.key) + " capacity " +
                              std::to_string(table.capacity());
    if (step.op == Op::kInsert) {
      ASSERT_EQ(table.Insert(step.key), model.insert(step.key).second) << where;
    } else {
      ASSERT_EQ(table.Erase(step.key), model.erase(step.key) == 1) << where;
    }
    ASSERT_EQ(table.FullSlots(), model.size()) << where;
    for (uint32_t key : touched)
      ASSERT_EQ(table.Contains(key), model.count(key) == 1) << where << " finding " << key;
  }
}

std::vector<Case> Cases() {
  std::vector<Case> cases = {
      // A run from the last slot across the end; erasing its head pulls every
      // later member back, from slot 0 to slot 7 included.
      {"EraseHeadOfWrappedRun",
       {{Op::kInsert, K(7, 1)},
        {Op::kInsert, K(7, 2)},
        {Op::kInsert, K(7, 3)},
        {Op::kInsert, K(0, 1)},
        {Op::kErase, K(7, 1)},
        {Op::kErase, K(7, 3)},
        {Op::kInsert, K(7, 4)},
        {Op::kErase, K(7, 2)},
        {Op::kErase, K(0, 1)},
        {Op::kErase, K(7, 4)}}},
      // A hole at slot 7 with a member at its own home in slot 0 after it:
      // that one stays while the member behind it, homed at 6, moves back
      // across the end.
      {"MemberAtItsHomeStaysAcrossTheEnd",
       {{Op::kInsert, K(6, 1)},
        {Op::kInsert, K(6, 2)},
        {Op::kInsert, K(0, 1)},
        {Op::kInsert, K(6, 3)},
        {Op::kErase, K(6, 2)},
        {Op::kErase, K(6, 1)},
        {Op::kErase, K(0, 1)}}},
      // Within the array: a member at its home after the hole stays, and so
      // does every one behind it that is homed between.
      {"MemberAtItsHomeStays",
       {{Op::kInsert, K(2, 1)},
        {Op::kInsert, K(2, 2)},
        {Op::kInsert, K(3, 1)},
        {Op::kInsert, K(2, 3)},
        {Op::kErase, K(2, 1)},
        {Op::kErase, K(3, 1)},
        {Op::kInsert, K(3, 1)},
        {Op::kErase, K(2, 2)}}},
      // Absent keys, a second insert and a second erase answer false.
      {"RepeatsAndAbsentKeys",
       {{Op::kErase, K(5, 1)},
        {Op::kInsert, K(5, 1)},
        {Op::kInsert, K(5, 1)},
        {Op::kErase, K(5, 2)},
        {Op::kErase, K(5, 1)},
        {Op::kErase, K(5, 1)}}},
  };
  // Growth while runs wrap: keys homed at the last slots of every capacity
  // the table passes through, then all erased again from the front.
  Case growth{"GrowthWithWrappedRuns", {}};
  for (uint32_t n = 1; n <= 40; ++n) growth.steps.push_back({Op::kInsert, K(7 + 8 * (n % 5), n)});
  for (uint32_t n = 1; n <= 40; n += 2) growth.steps.push_back({Op::kErase, K(7 + 8 * (n % 5), n)});
  for (uint32_t n = 2; n <= 40; n += 2) growth.steps.push_back({Op::kErase, K(7 + 8 * (n % 5), n)});
  cases.push_back(growth);
  // Random inserts and erases through several growths: half the keys at
  // homes that are the last slot of every power-of-two capacity up to 64 (and
  // crowd a few slots of the larger ones), so that runs are long, overlap
  // and wrap; the others anywhere.
  Case random{"RandomCrowdedHomes", {}};
  std::mt19937 rng(12);
  for (int i = 0; i < 3000; ++i) {
    const uint32_t home = rng() % 2 == 0 ? 64 * (1 + rng() % 16) - 1 : rng() % 1024;
    const uint32_t key = K(home, 1 + rng() % 8);
    random.steps.push_back({rng() % 3 == 0 ? Op::kErase : Op::kInsert, key});
  }
  cases.push_back(random);
  return cases;
}

TEST(OpenTableTest, PowerOfTwoTableAgreesWithASetModel) {
  for (const Case& c : Cases()) RunAgainstModel<true>(c.name, c.steps);
}

TEST(OpenTableTest, AnyCapacityTableAgreesWithASetModel) {
  for (const Case& c : Cases()) RunAgainstModel<false>(c.name, c.steps);
}

}  // namespace
}  // namespace db
