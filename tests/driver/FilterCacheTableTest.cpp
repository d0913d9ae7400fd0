/*
 * Checks a fixed-capacity CacheTable of Entry records. Insert yields the entry with Done, or with
 * Present for a key already there, and yields null with NoMemory once every slot is used. Find
 * yields the stored entry or null. Remove reports whether the key was there, and Sweep frees each
 * entry its predicate accepts. Since all keys collide, the cases test placing entries within a
 * single chain and unlinking them.
 */
#include "driver/core/FilterCacheTable.h"

#include <gtest/gtest.h>

#include <compare>
#include <cstdint>
#include <vector>

namespace {

// Every key hashes to one bucket, so each case runs through one ordered chain.
struct Number {
  int Value = 0;
  // The defaulted three-way comparison gives Number both ordering and equality.
  auto operator<=>(const Number&) const = default;
};
std::uint32_t HashOf(const Number&) noexcept { return 7; }

struct Entry {
  Number Key{};
  int Payload = 0;
};

using Table = driver::CacheTable<Entry>;

struct Step {
  enum class Op { Insert, Remove } Do;
  int Value;
  // The defaults let most steps give only the operation and the value.
  driver::Inserted InsertResult = driver::Inserted::Done;  // Insert only
  bool Removed = true;                                     // Remove only
};

struct Case {
  const char* Name;
  std::size_t Capacity;
  std::vector<Step> Steps;
  std::vector<int> Present;
  std::vector<int> Absent;
};

using Op = Step::Op;
using driver::Inserted;

TEST(FilterCacheTable, InsertsFindsAndRemovesAlongOneChain) {
  const Case cases[] = {
      {"out of order into one chain", 4, {{Op::Insert, 2}, {Op::Insert, 5}, {Op::Insert, 3}}, {2, 3, 5}, {1, 4}},
      {"a key twice", 4, {{Op::Insert, 2}, {Op::Insert, 2, Inserted::Present}}, {2}, {}},
      {"full", 2, {{Op::Insert, 1}, {Op::Insert, 2}, {Op::Insert, 3, Inserted::NoMemory}}, {1, 2}, {3}},
      {"a removed entry is free again",
       2,
       {{Op::Insert, 1}, {Op::Insert, 2}, {Op::Remove, 1}, {Op::Insert, 3}},
       {2, 3},
       {1}},
      {"removing from the middle keeps the rest",
       4,
       {{Op::Insert, 1}, {Op::Insert, 2}, {Op::Insert, 3}, {Op::Remove, 2}},
       {1, 3},
       {2}},
      {"removing a missing key", 4, {{Op::Insert, 1}, {Op::Remove, 2, Inserted::Done, false}}, {1}, {2}},
  };
  // Each case starts from a fresh table, so leftovers from one case cannot affect another.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Table table(c.Capacity);
    for (const Step& step : c.Steps) {
      if (step.Do == Op::Insert) {
        const auto [entry, inserted] = table.Insert({step.Value});
        EXPECT_EQ(inserted, step.InsertResult) << "insert " << step.Value;
        EXPECT_EQ(entry == nullptr, step.InsertResult == Inserted::NoMemory);
        // The payload is written only on a fresh insert. In "a key twice", the Present insert must
        // leave key 2 with payload 20, which the Find loop then checks.
        if (inserted == Inserted::Done) entry->Payload = step.Value * 10;
      } else {
        EXPECT_EQ(table.Remove({step.Value}), step.Removed) << "remove " << step.Value;
      }
    }
    for (const int value : c.Present) {
      const Entry* entry = table.Find({value});
      ASSERT_NE(entry, nullptr) << value;
      EXPECT_EQ(entry->Payload, value * 10);
    }
    for (const int value : c.Absent) EXPECT_EQ(table.Find({value}), nullptr) << value;
  }
}

TEST(FilterCacheTable, SweepFreesWhatItSelects) {
  Table table(3);
  for (const int value : {1, 2, 3}) table.Insert({value});
  // The predicate accepts keys 1 and 3, so those two are freed and only 2 stays.
  table.Sweep([](const Entry& entry) { return entry.Key.Value != 2; });
  EXPECT_EQ(table.Find({1}), nullptr);
  EXPECT_NE(table.Find({2}), nullptr);
  EXPECT_EQ(table.Find({3}), nullptr);
  // Capacity 3 with one slot used leaves two free slots: 4 and 5 go in, and 6 gets NoMemory.
  EXPECT_EQ(table.Insert({4}).second, Inserted::Done);
  EXPECT_EQ(table.Insert({5}).second, Inserted::Done);
  EXPECT_EQ(table.Insert({6}).second, Inserted::NoMemory);
}

}  // namespace
