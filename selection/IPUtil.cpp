/*
 * Converts IPv4, IPv6 and hardware addresses to and from text, and fills address lists with the
 * computer's own addresses. IPv6 text is cut into groups by SplitGroups and each group is read by
 * ParseGroup. The words are then placed before and after the empty groups that stand for "::".
 * In6AddrToText prints a form that TextToIn6Addr reads back.
 */
#include "selection/IPUtil.h"

#include <algorithm>
#include <memory>

#include "platform/Network.h"

namespace selection {

namespace {

int HexDigitValue(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Control characters and the space all separate IPv6 groups, the way the list splitter that
// reads stored texts has always treated them.
bool IsBlank(char c) noexcept {
  const auto code = static_cast<unsigned char>(c);
  // NUL is not a blank, so a NUL in the text stays inside a group, where ParseGroup refuses it.
  return code >= 1 && code <= 32;
}

std::vector<std::string_view> SplitGroups(std::string_view text) {
  std::vector<std::string_view> groups;
  std::size_t pos = 0;
  const auto skipBlanks = [&] {
    while (pos < text.size() && IsBlank(text[pos])) ++pos;
  };
  skipBlanks();
  // Past eight groups the text is refused anyway; nine are enough to tell.
  while (pos < text.size() && groups.size() <= 8) {
    const std::size_t start = pos;
    while (pos < text.size() && !IsBlank(text[pos]) && text[pos] != ':') ++pos;
    // An empty group stands for a colon pair or a colon at either end: "1::2" gives "1", "", "2";
    // "::1" gives "", "", "1"; "1:" gives "1", "". Blanks also end a group, so "1 2" gives two
    // groups.
    groups.push_back(text.substr(start, pos - start));
    skipBlanks();
    if (pos < text.size() && text[pos] == ':') {
      if (pos + 1 == text.size()) groups.emplace_back();
      ++pos;
      skipBlanks();
    }
  }
  return groups;
}

// One group: one to eight hexadecimal digits, of which the low 16 bits are the word.
bool ParseGroup(std::string_view group, std::uint16_t& word) noexcept {
  // Eight digits at most keep the 32-bit value from overflowing, and the mask drops any digits
  // beyond the last four, so "1FFFF" reads as FFFF.
  if (group.empty() || group.size() > 8) return false;
  std::uint32_t value = 0;
  for (char c : group) {
    const int digit = HexDigitValue(c);
    if (digit < 0) return false;
    value = (value << 4) | static_cast<std::uint32_t>(digit);
  }
  word = static_cast<std::uint16_t>(value & 0xFFFFu);
  return true;
}

void AppendHex(std::string& out, unsigned value, int minDigits, bool upperCase) {
  const char* digits = upperCase ? "0123456789ABCDEF" : "0123456789abcdef";
  char buffer[8];
  int count = 0;
  // Digits are collected lowest first and written out reversed, and minDigits pads with leading
  // zeros: 0xA with 2 gives "0A".
  do {
    buffer[count++] = digits[value & 0xFu];
    value >>= 4;
  } while (value != 0 && count < 8);
  while (count < minDigits) buffer[count++] = '0';
  while (count > 0) out.push_back(buffer[--count]);
}

TIPAddr FromLocalAddress(const platform::LocalAddress& address) noexcept {
  if (address.IPv6) {
    TIn6_addr v6;
    std::memcpy(v6.Bytes, address.Bytes.data(), sizeof v6.Bytes);
    return TIPAddr::Create(v6);
  }
  std::uint32_t v4;
  std::memcpy(&v4, address.Bytes.data(), sizeof v4);
  return TIPAddr::Create(v4);
}

}  // namespace

std::uint16_t TIn6_addr::Word(int i) const noexcept {
  return static_cast<std::uint16_t>((Bytes[2 * i] << 8) | Bytes[2 * i + 1]);
}

void TIn6_addr::SetWord(int i, std::uint16_t value) noexcept {
  Bytes[2 * i] = static_cast<std::uint8_t>(value >> 8);
  Bytes[2 * i + 1] = static_cast<std::uint8_t>(value & 0xFFu);
}

TIPAddr TIPAddr::Create(std::uint32_t v4NetworkOrder) noexcept {
  // TIPAddr() has already zeroed every byte, so the union's bytes beyond V4Addr stay 0.
  TIPAddr result;
  result.Ver = atIPv4;
  result.V4Addr = v4NetworkOrder;
  return result;
}

TIPAddr TIPAddr::Create(const TIn6_addr& v6) noexcept {
  TIPAddr result;
  result.Ver = atIPv6;
  result.V6Addr = v6;
  return result;
}

THWAddr THWAddr::Create(std::string_view text) noexcept {
  THWAddr result;
  TextToHWAddr(text, result);
  return result;
}

void TIPAddrList::GetLocal(bool getIPv4, bool getIPv6) {
  // Cleared first, so asking for neither family leaves the list empty without calling the
  // platform.
  items_.clear();
  if (!getIPv4 && !getIPv6) return;
  for (const platform::LocalAddress& address : platform::LocalInterfaceAddresses(getIPv4, getIPv6))
    items_.push_back(FromLocalAddress(address));
}

bool TIPAddrList::Contains(const TIPAddr& addr) const noexcept {
  return std::find(items_.begin(), items_.end(), addr) != items_.end();
}

std::string IPAddrToText(const TIPAddr& addr) {
  return addr.IsIPv4() ? IPv4ToText(addr.V4Addr) : In6AddrToText(addr.V6Addr);
}

std::uint32_t TextToIPv4(std::string_view text) {
  // inet_addr stops at a NUL, so a text with one inside would be read as its shorter prefix.
  if (text.find('\0') != std::string_view::npos) return platform::kInvalidIPv4;
  // The platform call is given c_str, so the text is copied into a NUL-terminated string first.
  const std::string terminated(text);
  return platform::ClassicIPv4FromText(terminated.c_str());
}

bool IsValidIPv4(std::string_view text) {
  const std::uint32_t value = TextToIPv4(text);
  return value != platform::kInvalidIPv4 && value != 0;
}

std::string IPv4ToText(std::uint32_t v4NetworkOrder) {
  std::uint8_t octets[4];
  // Octets are printed in memory order, so the bytes C0 A8 00 01 print as 192.168.0.1.
  std::memcpy(octets, &v4NetworkOrder, sizeof octets);
  std::string text;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) text.push_back('.');
    text += std::to_string(octets[i]);
  }
  return text;
}

bool TextToIn6Addr(std::string_view text, TIn6_addr& addr) {
  // Cleared first, so unread words stay 0. With no empty group, fewer than eight groups become the
  // leading words: "1:2" gives 1:2:0:0:0:0:0:0.
  addr = TIn6_addr{};
  const std::vector<std::string_view> groups = SplitGroups(text);
  if (groups.empty() || groups.size() > 8) return false;

  const auto firstEmpty = std::find_if(groups.begin(), groups.end(),
                                       [](std::string_view g) { return g.empty(); });
  int position = 0;
  for (auto it = groups.begin(); it != firstEmpty; ++it) {
    std::uint16_t word;
    if (!ParseGroup(*it, word)) return false;
    addr.SetWord(position++, word);
  }
  if (firstEmpty == groups.end()) return true;

  // Words after the last empty group fill backwards from word 7. At most eight groups with one of
  // them empty write at most seven words, so the two fills never meet. The loop needs no end test
  // because an empty group is known to exist.
  position = 7;
  for (auto it = groups.rbegin(); !it->empty(); ++it) {
    std::uint16_t word;
    if (!ParseGroup(*it, word)) return false;
    addr.SetWord(position--, word);
  }
  return true;
}

bool IsIPv6Text(std::string_view text) {
  TIn6_addr ignored;
  return TextToIn6Addr(text, ignored);
}

std::string In6AddrToText(const TIn6_addr& addr) {
  // A lone zero word at either end is never shortened: "::1:2:3:4:5:6:7" would be nine groups,
  // which TextToIn6Addr refuses, and the printed text must always read back.
  int runStart = -1;
  int runLength = 0;
  // Picks the longest run of zero words; on a tie the first run wins because the test is strict.
  // Example: 1:0:0:2:0:0:0:3 keeps the run at word 4 and prints 1:0:0:2::3.
  for (int i = 0; i < 8;) {
    if (addr.Word(i) != 0) {
      ++i;
      continue;
    }
    int end = i;
    while (end < 8 && addr.Word(end) == 0) ++end;
    const int length = end - i;
    const bool loneAtEdge = length == 1 && (i == 0 || i == 7);
    if (length > runLength && !loneAtEdge) {
      runStart = i;
      runLength = length;
    }
    i = end;
  }

  std::string text;
  for (int i = 0; i < 8; ++i) {
    if (i == runStart) {
      text += "::";
      // Skips the rest of the run. The next word follows the "::" without another colon because
      // the text already ends in one, and all zeros print as "::".
      i += runLength - 1;
      continue;
    }
    if (!text.empty() && text.back() != ':') text.push_back(':');
    AppendHex(text, addr.Word(i), 1, false);
  }
  return text;
}

bool LooksLikeIPv4(std::string_view text) noexcept {
  return text.find('.') != std::string_view::npos;
}

bool LooksLikeIPv6(std::string_view text) noexcept {
  return text.find(':') != std::string_view::npos;
}

// Never allocates, so THWAddr::Create can promise not to throw.
bool TextToHWAddr(std::string_view text, THWAddr& addr) {
  addr = THWAddr{};
  THWAddr parsed;
  const std::size_t wanted = 2 * parsed.FValue.size();
  std::size_t digitCount = 0;
  for (char c : text) {
    // Separators may stand anywhere and in any number, so "00-1A-2B-3C-4D-5E" and "001A2B3C4D5E"
    // give the same six bytes.
    if (c == '-' || c == ':') continue;
    const int digit = HexDigitValue(c);
    if (digit < 0 || digitCount == wanted) return false;
    std::uint8_t& byte = parsed.FValue[digitCount / 2];
    byte = static_cast<std::uint8_t>((byte << 4) | digit);
    ++digitCount;
  }
  if (digitCount != wanted) return false;
  // addr is written only after exactly twelve digits were read, so every failure leaves the zeros
  // set above.
  addr = parsed;
  return true;
}

std::string HWAddrToText(const THWAddr& addr) {
  std::string text;
  for (std::uint8_t byte : addr.FValue) AppendHex(text, byte, 2, true);
  return text;
}

}  // namespace selection
