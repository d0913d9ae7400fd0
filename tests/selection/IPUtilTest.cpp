/*
 * Tests the address helpers of the selection library: TIn6_addr and TIPAddr storage, the IPv4,
 * IPv6 and MAC text parsers and printers, ordering, ranges and equality. It also checks
 * TIPAddrList, whose GetLocal reads the host's interface addresses. Expectations are built byte by
 * byte by local helpers, and the printers are checked by parsing their output back, with fixed
 * random seeds so any failure repeats.
 */
#include "selection/IPUtil.h"

#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <net/if.h>
#endif

#include <array>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace selection {
namespace {

using Words = std::array<std::uint16_t, 8>;

// Built byte by byte so the expectations do not depend on the code under test.
std::uint32_t V4(int a, int b, int c, int d) {
  // The octets are copied into the integer in memory order, so the value holds the address in wire
  // order whatever the host byte order.
  const std::uint8_t octets[4] = {static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b),
                                  static_cast<std::uint8_t>(c), static_cast<std::uint8_t>(d)};
  std::uint32_t value;
  std::memcpy(&value, octets, sizeof value);
  return value;
}

// Each 16-bit word is stored high byte first, the order IPv6 addresses use on the wire.
TIn6_addr In6(const Words& words) {
  TIn6_addr addr{};
  for (int i = 0; i < 8; ++i) {
    addr.Bytes[2 * i] = static_cast<std::uint8_t>(words[i] >> 8);
    addr.Bytes[2 * i + 1] = static_cast<std::uint8_t>(words[i] & 0xFF);
  }
  return addr;
}

TIPAddr IP4(int a, int b, int c, int d) { return TIPAddr::Create(V4(a, b, c, d)); }
TIPAddr IP6(const Words& words) { return TIPAddr::Create(In6(words)); }

constexpr std::uint32_t kAllOnes = 0xFFFFFFFFu;
const Words kZeroWords{};
const Words kLoopback6{0, 0, 0, 0, 0, 0, 0, 1};

// SetWord and Word must agree with the byte layout: word 0 is bytes 0 and 1, word 7 is bytes 14
// and 15.
TEST(IPUtilTest, In6WordsAreStoredInNetworkOrder) {
  TIn6_addr addr{};
  addr.SetWord(0, 0xFE80);
  addr.SetWord(7, 0x0102);
  EXPECT_EQ(addr.Bytes[0], 0xFE);
  EXPECT_EQ(addr.Bytes[1], 0x80);
  EXPECT_EQ(addr.Bytes[14], 0x01);
  EXPECT_EQ(addr.Bytes[15], 0x02);
  EXPECT_EQ(addr.Word(0), 0xFE80);
  EXPECT_EQ(addr.Word(7), 0x0102);
  EXPECT_EQ(addr, In6({0xFE80, 0, 0, 0, 0, 0, 0, 0x0102}));
}

TEST(IPUtilTest, TextToIPv4FollowsTheStandardConversion) {
  struct Case {
    std::string text;
    std::uint32_t expected;
  };
  const std::vector<Case> cases = {
      {"192.168.1.10", V4(192, 168, 1, 10)},
      {"1.2.3", V4(1, 2, 0, 3)},                 // last part fills the low 16 bits
      {"1.2.65535", V4(1, 2, 255, 255)},
      {"1.16777215", V4(1, 255, 255, 255)},
      {"0x7f.1", V4(127, 0, 0, 1)},
      {"0x7F000001", V4(127, 0, 0, 1)},
      {"010.0.0.1", V4(8, 0, 0, 1)},             // leading 0 is octal
      {"1", V4(0, 0, 0, 1)},
      {"0.0.0.0", V4(0, 0, 0, 0)},
      {"4294967295", kAllOnes},
      {"255.255.255.255", kAllOnes},
      {"", kAllOnes},
      {"300.1.1.1", kAllOnes},
      {"1.2.3.256", kAllOnes},
      {"1.2.3.4.5", kAllOnes},
      {"0x100.0.0.1", kAllOnes},
      {"08.0.0.1", kAllOnes},                    // 8 is not an octal digit
      {"1.2.65536", kAllOnes},
      {"10.0.0.1x", kAllOnes},
      {"abc", kAllOnes},
      {std::string("1.2.3.4\0" "5", 9), kAllOnes},  // an embedded NUL must not cut the text short
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TextToIPv4(c.text), c.expected) << '"' << c.text << '"';
  }
}

TEST(IPUtilTest, IsValidIPv4RejectsFailuresAndTheTwoReservedValues) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"10.0.0.1", true},  {"1", true},          {"0x7f.1", true},
      {"0.0.0.0", false},  {"0", false},         {"255.255.255.255", false},
      {"300.1.1.1", false}, {"", false},         {"host.example", false},
  };
  for (const auto& [text, valid] : cases) EXPECT_EQ(IsValidIPv4(text), valid) << '"' << text << '"';
}

TEST(IPUtilTest, IPv4PrintsAsDottedDecimalInWireOrder) {
  const std::vector<std::pair<std::uint32_t, std::string>> cases = {
      {V4(192, 168, 1, 10), "192.168.1.10"},
      {V4(0, 0, 0, 0), "0.0.0.0"},
      {V4(255, 255, 255, 255), "255.255.255.255"},
      {V4(10, 0, 200, 7), "10.0.200.7"},
  };
  // Both printers must give the same dotted text, with the first octet first.
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(IPv4ToText(value), text);
    EXPECT_EQ(IPAddrToText(TIPAddr::Create(value)), text);
    // All ones is also TextToIPv4's failure result, so a match there would prove nothing.
    if (value != kAllOnes) {
      EXPECT_EQ(TextToIPv4(text), value);
    }
  }
}

// Groups are split at colons or blanks and read as up to eight hex digits, keeping the low 16
// bits. An empty group splits the front from the back, and groups between two empty ones are
// skipped. Nine groups, embedded IPv4, signs, an 0x prefix and non-hex text fail, keeping what was
// stored before the bad group.
TEST(IPUtilTest, TextToIn6AddrSplitsAndPlacesGroups) {
  struct Case {
    std::string text;
    bool ok;
    Words words;
  };
  const std::vector<Case> cases = {
      {"fe80::1", true, {0xFE80, 0, 0, 0, 0, 0, 0, 1}},
      {"fe80::1:2", true, {0xFE80, 0, 0, 0, 0, 0, 1, 2}},
      {"FE80::0001", true, {0xFE80, 0, 0, 0, 0, 0, 0, 1}},
      {"1:2:3:4:5:6:7:8", true, {1, 2, 3, 4, 5, 6, 7, 8}},
      {"1:2", true, {1, 2, 0, 0, 0, 0, 0, 0}},
      {"::", true, kZeroWords},
      {":", true, kZeroWords},
      {"::1", true, kLoopback6},
      {"1::", true, {1, 0, 0, 0, 0, 0, 0, 0}},
      {"::2:3:4:5:6:7", true, {0, 0, 2, 3, 4, 5, 6, 7}},
      {"12345::", true, {0x2345, 0, 0, 0, 0, 0, 0, 0}},    // only the low 16 bits count
      {"ffffffff::1", true, {0xFFFF, 0, 0, 0, 0, 0, 0, 1}},
      {"00000001::", true, {1, 0, 0, 0, 0, 0, 0, 0}},
      {"1::2::3", true, {1, 0, 0, 0, 0, 0, 0, 3}},          // groups between the empty ones are skipped
      {"1::zz::3", true, {1, 0, 0, 0, 0, 0, 0, 3}},
      {"1 2", true, {1, 2, 0, 0, 0, 0, 0, 0}},              // blanks separate groups too
      {"1 : 2", true, {1, 2, 0, 0, 0, 0, 0, 0}},
      {" \tfe80::1 ", true, {0xFE80, 0, 0, 0, 0, 0, 0, 1}},
      {"", false, kZeroWords},
      {"   ", false, kZeroWords},
      {"1:2:3:4:5:6:7:8:9", false, kZeroWords},
      {"::1:2:3:4:5:6:7", false, kZeroWords},              // nine groups
      {"::ffff:1.2.3.4", false, kZeroWords},               // no embedded IPv4 form
      {"123456789::", false, kZeroWords},
      {"0x1::", false, kZeroWords},
      {"-1::", false, kZeroWords},
      {"+1::", false, kZeroWords},
      {"g::", false, kZeroWords},
      // A bad group keeps what was stored before it: the front first, then the back from the end.
      {"1:2:zz:4", false, {1, 2, 0, 0, 0, 0, 0, 0}},
      {"1::zz:5", false, {1, 0, 0, 0, 0, 0, 0, 5}},
      {"zz::5", false, kZeroWords},
      {std::string("1::\0" "2", 5), false, {1, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    TIn6_addr addr;
    // Filled with a non-zero byte first, so the zero words expected after a failure show that the
    // parser clears the address itself.
    std::memset(addr.Bytes, 0xAB, sizeof addr.Bytes);
    EXPECT_EQ(TextToIn6Addr(c.text, addr), c.ok) << '"' << c.text << '"';
    EXPECT_EQ(addr, In6(c.words)) << '"' << c.text << "\" gave " << In6AddrToText(addr);
    // IsIPv6Text must accept exactly the texts the parser accepts.
    EXPECT_EQ(IsIPv6Text(c.text), c.ok) << '"' << c.text << '"';
  }
}

// Only the first of the longest zero runs becomes "::": in 1:0:2:0:0:3:0:0 both runs have length
// two, so the first one goes. A single zero in the middle is shortened too, as in 1::2:3:4:5:6:7.
TEST(IPUtilTest, In6AddrToTextShortensTheFirstLongestZeroRun) {
  const std::vector<std::pair<Words, std::string>> cases = {
      {{1, 0, 0, 0, 0, 0, 0, 1}, "1::1"},
      {kZeroWords, "::"},
      {kLoopback6, "::1"},
      {{1, 0, 2, 0, 0, 3, 0, 0}, "1:0:2::3:0:0"},
      {{1, 0, 2, 3, 4, 5, 6, 7}, "1::2:3:4:5:6:7"},
      {{0xFE80, 0, 0, 0, 0, 0, 1, 2}, "fe80::1:2"},
      {{0xFE80, 0, 0, 0, 0, 0, 0, 0}, "fe80::"},
      {{0, 0, 3, 4, 5, 6, 7, 8}, "::3:4:5:6:7:8"},
      {{1, 2, 3, 4, 5, 6, 0, 0}, "1:2:3:4:5:6::"},
      {{0xABCD, 0x0EF0, 1, 2, 3, 4, 5, 0xFFFF}, "abcd:ef0:1:2:3:4:5:ffff"},
      {{1, 0, 0, 2, 0, 0, 0, 3}, "1:0:0:2::3"},
      // A lone zero word at an end stays written out, or the text would not read back.
      {{0, 1, 2, 3, 4, 5, 6, 7}, "0:1:2:3:4:5:6:7"},
      {{1, 2, 3, 4, 5, 6, 7, 0}, "1:2:3:4:5:6:7:0"},
      {{0, 1, 0, 2, 3, 4, 5, 6}, "0:1::2:3:4:5:6"},
  };
  for (const auto& [words, text] : cases) {
    EXPECT_EQ(In6AddrToText(In6(words)), text);
    EXPECT_EQ(IPAddrToText(IP6(words)), text);
    TIn6_addr back;
    // Every printed text must parse back to the same words.
    EXPECT_TRUE(TextToIn6Addr(text, back)) << text;
    EXPECT_EQ(back, In6(words)) << text;
  }
}

TEST(IPUtilTest, In6TextRoundTripsForRandomAddresses) {
  // A fixed seed makes any failing address repeat on the next run.
  std::mt19937_64 random(20240611);
  std::uniform_int_distribution<int> word(0, 0xFFFF);
  std::bernoulli_distribution zero(0.5);
  // Every fourth sample is fully random; the rest zero each word with probability one half.
  for (int n = 0; n < 20000; ++n) {
    Words words;
    // Half the words zero in most samples, so every shape of zero run turns up; fully random
    // addresses in the rest.
    const bool fullyRandom = n % 4 == 0;
    for (std::uint16_t& w : words) {
      w = (!fullyRandom && zero(random)) ? 0 : static_cast<std::uint16_t>(word(random));
    }
    const TIn6_addr addr = In6(words);
    const std::string text = In6AddrToText(addr);
    TIn6_addr back;
    ASSERT_TRUE(TextToIn6Addr(text, back)) << text;
    ASSERT_EQ(back, addr) << text;
  }
}

// Twelve hex digits in either case are needed, with any number of '-' or ':' separators anywhere,
// even at the ends. Blanks, an 0x prefix or a thirteenth digit fail, and a failure leaves all six
// bytes zero. Create gives the same bytes as TextToHWAddr.
TEST(IPUtilTest, TextToHWAddrAcceptsTwelveHexDigitsWithOptionalSeparators) {
  using Bytes = std::array<std::uint8_t, 6>;
  const Bytes sample{0x00, 0x15, 0x5D, 0x01, 0xA2, 0xB3};
  const Bytes zero{};
  const std::vector<std::tuple<std::string, bool, Bytes>> cases = {
      {"00-15-5d-01-a2-b3", true, sample},
      {"00:15:5D:01:A2:B3", true, sample},
      {"00155D01A2B3", true, sample},
      {"0015-5d01:a2b3", true, sample},
      {"-0-0-1-5-5-d-0-1-a-2-b-3-", true, sample},
      {"ff:ff:ff:ff:ff:ff", true, Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"00-15-5D-01-A2", false, zero},
      {"00155D01A2BZ", false, zero},
      {"00155D01A2B3C", false, zero},
      {"00155D01A2B3 ", false, zero},
      {"00 15 5D 01 A2 B3", false, zero},
      {"0x155D01A2B3", false, zero},
      {"", false, zero},
  };
  for (const auto& [text, ok, bytes] : cases) {
    THWAddr addr;
    addr.FValue.fill(0xAB);
    EXPECT_EQ(TextToHWAddr(text, addr), ok) << '"' << text << '"';
    EXPECT_EQ(addr.FValue, bytes) << '"' << text << '"';
    EXPECT_EQ(THWAddr::Create(text).FValue, bytes) << '"' << text << '"';
  }
}

TEST(IPUtilTest, HWAddrPrintsTwelveUpperCaseDigits) {
  EXPECT_EQ(HWAddrToText(THWAddr::Create("00-15-5d-01-a2-b3")), "00155D01A2B3");
  // An unparsable text yields the zero address, which prints as twelve zeros.
  EXPECT_EQ(HWAddrToText(THWAddr::Create("00155D01A2BZ")), "000000000000");
  EXPECT_EQ(HWAddrToText(THWAddr{}), "000000000000");

  std::mt19937 random(7);
  std::uniform_int_distribution<int> byte(0, 255);
  // Every random address must print as twelve characters and parse back to itself.
  for (int n = 0; n < 2000; ++n) {
    THWAddr addr;
    for (std::uint8_t& b : addr.FValue) b = static_cast<std::uint8_t>(byte(random));
    const std::string text = HWAddrToText(addr);
    ASSERT_EQ(text.size(), 12u);
    THWAddr back;
    ASSERT_TRUE(TextToHWAddr(text, back)) << text;
    ASSERT_EQ(back, addr) << text;
  }
}

// Assigning an IPv4 address over an IPv6 one must leave bytes 4 to 15 zero. Clear gives the IPv4
// zero address with every byte zero.
TEST(IPUtilTest, CreateClearsTheWholeValue) {
  TIPAddr addr = IP6({0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF});
  addr = IP4(10, 0, 0, 1);
  EXPECT_TRUE(addr.IsIPv4());
  EXPECT_EQ(addr.V4Addr, V4(10, 0, 0, 1));
  for (int i = 4; i < 16; ++i) EXPECT_EQ(addr.V6Addr.Bytes[i], 0) << i;

  TIPAddr cleared = IP6(kLoopback6);
  cleared.Clear();
  EXPECT_EQ(cleared, IP4(0, 0, 0, 0));
  EXPECT_TRUE(cleared.V6Addr.IsZero());
}

// Equality compares the family as well as the bytes.
TEST(IPUtilTest, EqualityNeedsTheSameFamilyAndAddress) {
  EXPECT_EQ(IP4(10, 0, 0, 1), IP4(10, 0, 0, 1));
  EXPECT_NE(IP4(10, 0, 0, 1), IP4(10, 0, 0, 2));
  EXPECT_NE(IP4(0, 0, 0, 0), IP6(kZeroWords));  // the same bytes, different families
  EXPECT_EQ(IP6(kLoopback6), IP6(kLoopback6));
  EXPECT_NE(IP6(kLoopback6), IP6({1, 0, 0, 0, 0, 0, 0, 0}));
}

// IPv4 addresses compare as unsigned numbers with the first octet most significant, IPv6 ones word
// by word from the first, and every IPv4 address lies below every IPv6 one.
TEST(IPUtilTest, OrderIsNumericWithinAFamilyAndIPv4BeforeIPv6) {
  // Each pair is strictly ascending.
  const std::vector<std::pair<TIPAddr, TIPAddr>> ascending = {
      {IP4(10, 0, 0, 1), IP4(10, 0, 0, 2)},
      {IP4(127, 255, 255, 255), IP4(128, 0, 0, 0)},       // unsigned, not signed
      {IP4(0, 0, 0, 2), IP4(1, 0, 0, 0)},                 // the first octet is the most significant
      {IP4(0, 0, 0, 255), IP4(0, 0, 1, 0)},
      {IP4(0, 0, 0, 0), IP6(kZeroWords)},
      {IP4(255, 255, 255, 255), IP6(kLoopback6)},
      {IP6(kLoopback6), IP6({0, 0, 0, 0, 0, 0, 1, 0})},
      {IP6({0, 0, 0, 0, 0, 0, 0, 0xFFFF}), IP6({0x0001, 0, 0, 0, 0, 0, 0, 0})},
      {IP6({0x7FFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF}),
       IP6({0x8000, 0, 0, 0, 0, 0, 0, 0})},
      {IP6({0, 0, 0, 0xFFFF, 0, 0, 0, 0}), IP6({0, 0, 1, 0, 0, 0, 0, 0})},
  };
  for (const auto& [low, high] : ascending) {
    const std::string label = IPAddrToText(low) + " < " + IPAddrToText(high);
    EXPECT_TRUE(low < high) << label;
    EXPECT_TRUE(low <= high) << label;
    EXPECT_TRUE(high > low) << label;
    EXPECT_TRUE(high >= low) << label;
    EXPECT_FALSE(high < low) << label;
    EXPECT_FALSE(low == high) << label;
  }
  // TIn6_addr has its own comparisons, in the same big-endian order.
  EXPECT_TRUE(In6(kLoopback6) < In6({0, 0, 0, 0, 0, 0, 0, 2}));
  EXPECT_TRUE(In6({0, 0, 0, 0, 0, 0, 0, 0xFFFF}) > In6(kZeroWords));
  EXPECT_TRUE(In6(kLoopback6) >= In6(kLoopback6));
}

// Both ends are included, reversed ends hold nothing, and the address and both ends must all be of
// one family.
TEST(IPUtilTest, InRangeIncludesBothEndsOfOneFamily) {
  struct Case {
    TIPAddr addr, lo, hi;
    bool inside;
  };
  const std::vector<Case> cases = {
      {IP4(10, 0, 0, 5), IP4(10, 0, 0, 1), IP4(10, 0, 0, 10), true},
      {IP4(10, 0, 0, 10), IP4(10, 0, 0, 1), IP4(10, 0, 0, 10), true},
      {IP4(10, 0, 0, 1), IP4(10, 0, 0, 1), IP4(10, 0, 0, 10), true},
      {IP4(10, 0, 0, 11), IP4(10, 0, 0, 1), IP4(10, 0, 0, 10), false},
      {IP4(10, 0, 0, 0), IP4(10, 0, 0, 1), IP4(10, 0, 0, 10), false},
      {IP4(128, 0, 0, 1), IP4(127, 255, 255, 0), IP4(128, 0, 0, 255), true},
      {IP4(10, 0, 1, 5), IP4(10, 0, 0, 1), IP4(10, 0, 0, 10), false},  // a larger last octet alone is not enough
      {IP4(10, 0, 0, 5), IP4(10, 0, 0, 10), IP4(10, 0, 0, 1), false},  // reversed ends hold nothing
      {IP6({0xFE80, 0, 0, 0, 0, 0, 0, 5}), IP6({0xFE80, 0, 0, 0, 0, 0, 0, 1}),
       IP6({0xFE80, 0, 0, 0, 0, 0, 1, 0}), true},
      {IP6({0xFE80, 0, 0, 0, 0, 0, 1, 1}), IP6({0xFE80, 0, 0, 0, 0, 0, 0, 1}),
       IP6({0xFE80, 0, 0, 0, 0, 0, 1, 0}), false},
      {IP4(0, 0, 0, 1), IP6(kZeroWords), IP6({0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF}), false},
      {IP6(kLoopback6), IP4(0, 0, 0, 0), IP4(255, 255, 255, 255), false},
      {IP4(10, 0, 0, 5), IP4(10, 0, 0, 1), IP6(kLoopback6), false},
      {IP6(kLoopback6), IP4(0, 0, 0, 0), IP6(kLoopback6), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.addr.InRange(c.lo, c.hi), c.inside)
        << IPAddrToText(c.addr) << " in " << IPAddrToText(c.lo) << " .. " << IPAddrToText(c.hi);
  }
}

// Only a fourth IPv4 octet of 255 counts; IPv6 addresses never do.
TEST(IPUtilTest, IsBroadcastLooksOnlyAtTheFourthIPv4Octet) {
  const std::vector<std::pair<TIPAddr, bool>> cases = {
      {IP4(192, 168, 1, 255), true},
      {IP4(255, 255, 255, 255), true},
      {IP4(10, 1, 2, 255), true},
      {IP4(255, 1, 2, 3), false},
      {IP4(10, 1, 255, 254), false},
      {IP6({0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF}), false},
      {IP6({0, 0, 0, 0, 0, 0, 0, 0x00FF}), false},
  };
  for (const auto& [addr, broadcast] : cases) EXPECT_EQ(addr.IsBroadcast(), broadcast) << IPAddrToText(addr);
}

// Per the cases, a dot marks IPv4 text and a colon IPv6 text, so mixed text looks like both and
// text with neither, such as "10", looks like neither.
TEST(IPUtilTest, LooksLikePicksTheParserBySeparator) {
  const std::vector<std::tuple<std::string, bool, bool>> cases = {
      {"10.0.0.1", true, false}, {"fe80::1", false, true}, {"::ffff:1.2.3.4", true, true},
      {"", false, false},        {"10", false, false},
  };
  for (const auto& [text, v4, v6] : cases) {
    EXPECT_EQ(LooksLikeIPv4(text), v4) << text;
    EXPECT_EQ(LooksLikeIPv6(text), v6) << text;
  }
}

// Contains compares family and address, so the IPv6 zero address is absent even though the list
// holds IPv4 addresses.
TEST(IPUtilTest, AddressListContainsComparesValues) {
  TIPAddrList list;
  list.Add(IP4(10, 0, 0, 1));
  list.Add(IP6(kLoopback6));
  EXPECT_TRUE(list.Contains(IP4(10, 0, 0, 1)));
  EXPECT_TRUE(list.Contains(IP6(kLoopback6)));
  EXPECT_FALSE(list.Contains(IP4(10, 0, 0, 2)));
  EXPECT_FALSE(list.Contains(IP6(kZeroWords)));
}

// The interface tables read here are Linux ones; the Windows core checks GetLocal on its own.
#if !defined(_WIN32)
// Read without getifaddrs, so the check does not lean on the call it checks.
bool LoopbackIsUp() {
  // sysfs holds the interface flags as hex text; IFF_UP comes from net/if.h.
  std::ifstream flags("/sys/class/net/lo/flags");
  unsigned value = 0;
  if (!(flags >> std::hex >> value)) return false;
  return (value & IFF_UP) != 0;
}

// Each line of /proc/net/if_inet6 starts with the address as 32 hex digits and ends with the
// interface name; the loopback address ::1 is written with that layout.
bool LoopbackHasIPv6() {
  std::ifstream addresses("/proc/net/if_inet6");
  std::string line;
  while (std::getline(addresses, line)) {
    std::istringstream fields(line);
    std::string address, index, prefix, scope, flags, name;
    fields >> address >> index >> prefix >> scope >> flags >> name;
    if (address == "00000000000000000000000000000001" && name == "lo") return true;
  }
  return false;
}

// GetLocal replaces the list with the host's addresses of the chosen families. With both chosen it
// gives exactly the union of the two single-family lists, and with neither an empty list. Loopback
// checks run only where the system shows loopback up.
TEST(IPUtilTest, GetLocalKeepsToTheChosenFamilies) {
  TIPAddrList list;
  list.Add(IP4(203, 0, 113, 9));  // stale content must go

  list.GetLocal(true, false);
  for (const TIPAddr& addr : list) EXPECT_TRUE(addr.IsIPv4()) << IPAddrToText(addr);
  EXPECT_FALSE(list.Contains(IP4(203, 0, 113, 9)));
  const bool loopbackUp = LoopbackIsUp();
  if (loopbackUp) {
    EXPECT_TRUE(list.Contains(IP4(127, 0, 0, 1)));
  }
  // Kept for the comparison once both families are read.
  const TIPAddrList v4Only = list;

  list.GetLocal(false, true);
  for (const TIPAddr& addr : list) EXPECT_TRUE(addr.IsIPv6()) << IPAddrToText(addr);
  if (loopbackUp && LoopbackHasIPv6()) {
    EXPECT_TRUE(list.Contains(IP6(kLoopback6)));
  }
  const TIPAddrList v6Only = list;

  list.GetLocal(true, true);
  std::size_t v4Count = 0;
  for (const TIPAddr& addr : list) {
    EXPECT_TRUE(addr.IsIPv4() ? v4Only.Contains(addr) : v6Only.Contains(addr)) << IPAddrToText(addr);
    if (addr.IsIPv4()) ++v4Count;
  }
  EXPECT_EQ(v4Count, v4Only.Count());
  EXPECT_EQ(list.Count() - v4Count, v6Only.Count());

  list.GetLocal(false, false);
  EXPECT_TRUE(list.Empty());
}

#endif  // !defined(_WIN32)

}  // namespace

}  // namespace selection
