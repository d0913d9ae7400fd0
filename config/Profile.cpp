#include "config/Profile.h"

#include "platform/Text.h"

#include "platform/AtomicFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <variant>

#include "platform/FileDescriptor.h"
#include "platform/ReadFile.h"
#include "platform/SystemError.h"

namespace config {

namespace {

constexpr const char* kIncorrectProfile = "Incorrect profile supplied";
constexpr const char* kOpenFailed = "Unable to open the profile: ";
constexpr const char* kSaveFailed = "Unable to save the profile: ";

// A profile is a few kilobytes; the bound keeps a wrong file (a device, a huge log) from being
// read into memory whole.
constexpr std::size_t kMaxProfileBytes = 16 * 1024 * 1024;

// Whitespace-only text is kept when it is an element's only content, so a value of blanks survives
// a round trip; the blanks between indented elements are still dropped. No DTD processing exists.
constexpr unsigned kParseOptions = pugi::parse_default | pugi::parse_ws_pcdata_single;

// ---------------------------------------------------------------------------------------------
// Values

// A decimal integer with an optional sign and surrounding blanks, fitting a signed 32-bit integer.
std::optional<std::int32_t> ParseInt32(std::string_view text) noexcept {
  return platform::ParseInt32(platform::TrimBlanks(text));
}

std::int32_t ToInt32(std::string_view text) {
  const std::optional<std::int32_t> value = ParseInt32(text);
  if (!value) throw platform::Error("'" + std::string(text) + "' is not a valid integer value");
  return *value;
}

std::uint8_t Low8(std::int32_t value) noexcept {
  return static_cast<std::uint8_t>(static_cast<std::uint32_t>(value) & 0xFFu);
}

std::uint16_t Low16(std::int32_t value) noexcept {
  return static_cast<std::uint16_t>(static_cast<std::uint32_t>(value) & 0xFFFFu);
}

// ---------------------------------------------------------------------------------------------
// Reading elements. A null parent or a missing child reads as empty text.

// All character data directly inside the element, so text split by a comment or a CDATA section
// is read whole.
std::string ElementText(pugi::xml_node node) {
  std::string text;
  for (pugi::xml_node child : node.children()) {
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) text += child.value();
  }
  return text;
}

std::string ReadText(pugi::xml_node parent, const char* name, std::string_view fallback) {
  std::string text = ElementText(parent.child(name));
  if (text.empty()) return std::string(fallback);
  return text;
}

std::int32_t ReadInteger(pugi::xml_node parent, const char* name, std::int32_t fallback) {
  const std::string text = ElementText(parent.child(name));
  if (platform::TrimBlanks(text).empty()) return fallback;
  return ToInt32(text);
}

bool ReadBoolean(pugi::xml_node parent, const char* name, bool fallback) {
  const std::string text = ElementText(parent.child(name));
  const std::string_view value = platform::TrimBlanks(text);
  if (value.empty()) return fallback;
  return platform::EqualsIgnoringAsciiCase(value, "true");
}

bool IsElement(pugi::xml_node node) noexcept { return node.type() == pugi::node_element; }

// ---------------------------------------------------------------------------------------------
// Writing elements

void AddText(pugi::xml_node parent, const char* name, const std::string& value) {
  parent.append_child(name).text().set(value.c_str());
}

void AddInteger(pugi::xml_node parent, const char* name, std::int32_t value) {
  AddText(parent, name, std::to_string(value));
}

void AddBoolean(pugi::xml_node parent, const char* name, bool value) {
  AddText(parent, name, value ? "true" : "false");
}

class StringWriter : public pugi::xml_writer {
 public:
  void write(const void* data, std::size_t size) override {
    text_.append(static_cast<const char*>(data), size);
  }
  std::string& text() noexcept { return text_; }

 private:
  std::string text_;
};

// ---------------------------------------------------------------------------------------------
// Filter addresses

selection::TIPAddr IPv4FromInteger(std::int32_t value) noexcept {
  // The first octet is the least significant byte, whatever the host's byte order.
  const auto bits = static_cast<std::uint32_t>(value);
  const std::uint8_t octets[4] = {static_cast<std::uint8_t>(bits & 0xFFu),
                                  static_cast<std::uint8_t>((bits >> 8) & 0xFFu),
                                  static_cast<std::uint8_t>((bits >> 16) & 0xFFu),
                                  static_cast<std::uint8_t>((bits >> 24) & 0xFFu)};
  std::uint32_t networkOrder = 0;
  std::memcpy(&networkOrder, octets, sizeof networkOrder);
  return selection::TIPAddr::Create(networkOrder);
}

// The dotted and colon forms; nullopt for a text with neither.
std::optional<selection::TIPAddr> AddressFromText(const std::string& text) {
  if (text.find('.') != std::string::npos) return selection::TIPAddr::Create(selection::TextToIPv4(text));
  if (text.find(':') != std::string::npos) {
    // A rejected text keeps the words read before the bad group.
    selection::TIn6_addr v6{};
    selection::TextToIn6Addr(text, v6);
    return selection::TIPAddr::Create(v6);
  }
  return std::nullopt;
}

// Filter addresses also take the plain integer form of older profiles.
// Blanks around an address (an element written on its own indented lines) are ignored, as they are
// around integers.
std::string ReadAddressText(pugi::xml_node parent, const char* name, const char* fallback) {
  return std::string(platform::TrimBlanks(ReadText(parent, name, fallback)));
}

selection::TIPAddr ReadFilterAddress(pugi::xml_node parent, const char* name) {
  const std::string text = ReadAddressText(parent, name, "0");
  if (std::optional<selection::TIPAddr> address = AddressFromText(text)) return *address;
  return IPv4FromInteger(ToInt32(text));
}

// ---------------------------------------------------------------------------------------------
// Field tables: the writer and the reader walk the same list, so a section's elements keep one
// order, and a value read before a failure stays, as the document's order says.

// One element of a section: its name, the member it holds and what it reads as when the element is
// missing or empty. The member's type says how its text is written and read.
template <typename Section>
struct Field {
  const char* Element;
  std::variant<bool Section::*, std::int32_t Section::*, std::uint8_t Section::*, std::uint16_t Section::*,
               std::string Section::*, selection::TIPAddr Section::*, selection::THWAddr Section::*>
      Member;
  // For a boolean 0 or 1; texts read as empty, addresses as 0 and MAC addresses as all zeros.
  std::int32_t Default = 0;
  // Sees an integer before it is stored, and throws to refuse it.
  void (*Check)(std::int32_t value) = nullptr;
};

void AddValue(pugi::xml_node node, const char* name, bool value) { AddBoolean(node, name, value); }
void AddValue(pugi::xml_node node, const char* name, std::int32_t value) { AddInteger(node, name, value); }
void AddValue(pugi::xml_node node, const char* name, std::uint8_t value) { AddInteger(node, name, value); }
void AddValue(pugi::xml_node node, const char* name, std::uint16_t value) { AddInteger(node, name, value); }
void AddValue(pugi::xml_node node, const char* name, const std::string& value) { AddText(node, name, value); }
void AddValue(pugi::xml_node node, const char* name, const selection::TIPAddr& value) {
  AddText(node, name, selection::IPAddrToText(value));
}
void AddValue(pugi::xml_node node, const char* name, const selection::THWAddr& value) {
  AddText(node, name, selection::HWAddrToText(value));
}

template <typename Section>
void WriteFields(pugi::xml_node node, const Section& section,
                 std::span<const Field<std::type_identity_t<Section>>> fields) {
  for (const Field<Section>& field : fields) {
    std::visit([&](auto member) { AddValue(node, field.Element, section.*member); }, field.Member);
  }
}

template <typename Section, typename Value>
void ReadValue(pugi::xml_node node, const Field<Section>& field, Value& value) {
  if constexpr (std::is_same_v<Value, bool>) {
    value = ReadBoolean(node, field.Element, field.Default != 0);
  } else if constexpr (std::is_same_v<Value, std::string>) {
    value = ReadText(node, field.Element, "");
  } else if constexpr (std::is_same_v<Value, selection::TIPAddr>) {
    value = ReadFilterAddress(node, field.Element);
  } else if constexpr (std::is_same_v<Value, selection::THWAddr>) {
    selection::TextToHWAddr(ReadAddressText(node, field.Element, "000000000000"), value);
  } else {
    const std::int32_t read = ReadInteger(node, field.Element, field.Default);
    if (field.Check != nullptr) field.Check(read);
    if constexpr (std::is_same_v<Value, std::uint8_t>) {
      value = Low8(read);
    } else if constexpr (std::is_same_v<Value, std::uint16_t>) {
      value = Low16(read);
    } else {
      static_assert(std::is_same_v<Value, std::int32_t>);
      value = read;
    }
  }
}

// A null node reads every field's default.
template <typename Section>
void ReadFields(pugi::xml_node node, Section& section, std::span<const Field<std::type_identity_t<Section>>> fields) {
  for (const Field<Section>& field : fields) {
    std::visit([&](auto member) { ReadValue(node, field, section.*member); }, field.Member);
  }
}

// The window picks one of three radio buttons by this value; there is no fourth to fall back on.
void CheckCorruptionType(std::int32_t type) {
  if (type < 0 || type >= kCorruptionTypeCount) {
    throw platform::Error("Internal error: unknown corruption type " + std::to_string(type));
  }
}

const Field<TEmulationSettings> kGeneralFields[] = {
    {"direction", &TEmulationSettings::Direction, kDirectionBoth},
    {"rateindex", &TEmulationSettings::RateIndex, 0},
    {"cardindex", &TEmulationSettings::Adapter},
};

const Field<TLatencySettings> kLatencyFields[] = {
    {"enabled", &TLatencySettings::Enabled, false},
    {"type", &TLatencySettings::Kind, kLatencyFixed},
    {"delayfrom", &TLatencySettings::DelayFrom, 0},
    {"delayto", &TLatencySettings::DelayTo, 0},
    {"impact", &TLatencySettings::Impact, 1},
    {"correlation", &TLatencySettings::Correlation, 0},
};

const Field<TLossSettings> kLossFields[] = {
    {"enabled", &TLossSettings::Enabled, false},
    {"impact", &TLossSettings::Impact, 10},
    {"type", &TLossSettings::Type, kAmountPercentage},
    {"burstlo", &TLossSettings::BurstLo, 1},
    {"bursthi", &TLossSettings::BurstHi, 1},
};

const Field<TDuplicationSettings> kDuplicationFields[] = {
    {"enabled", &TDuplicationSettings::Enabled, false},
    {"impact", &TDuplicationSettings::Impact, 10},
    {"type", &TDuplicationSettings::Type, kAmountPercentage},
};

const Field<TReorderingSettings> kReorderingFields[] = {
    {"enabled", &TReorderingSettings::Enabled, false},
    {"impact", &TReorderingSettings::Impact, 10},
    {"gap", &TReorderingSettings::Gap, 1},
};

const Field<TCorruptionSettings> kCorruptionFields[] = {
    {"enabled", &TCorruptionSettings::Enabled, false},
    {"impact", &TCorruptionSettings::Impact, 10},
    {"type", &TCorruptionSettings::Type, kCorruptionPercentage, CheckCorruptionType},
    {"berval", &TCorruptionSettings::BerValue},
    {"time", &TCorruptionSettings::BerUnit, kBerPerSecond},
};

// Paths are kept as text; nothing is opened until capture starts.
const Field<TCaptureSettings> kCaptureFields[] = {
    {"enabled", &TCaptureSettings::Enabled, false},
    {"before", &TCaptureSettings::Before},
    {"after", &TCaptureSettings::After},
    {"writemode", &TCaptureSettings::WriteMode, kWriteOverwrite},
    {"snaplen", &TCaptureSettings::SnapLen, kSnapLenMax},
};

const Field<TBlockingSettings> kBlockingFields[] = {
    {"enabled", &TBlockingSettings::Enabled, false},
    {"portlist", &TBlockingSettings::PortList},
};

// The filter's own values; its endpoints follow them.
const Field<selection::TTrafficFilter> kFilterFields[] = {
    {"enabled", &selection::TTrafficFilter::Scope, selection::fsEverything},
    {"protocol", &selection::TTrafficFilter::Protocol, selection::fpAny},
    {"vlanid", &selection::TTrafficFilter::VlanId, 0},
};

// An endpoint's `address` element; without it every value takes its default.
const Field<selection::TFilterEndpoint> kEndpointAddressFields[] = {
    {"type", &selection::TFilterEndpoint::AddressKind, selection::akAnyIP},
    {"address-1", &selection::TFilterEndpoint::Address1},
    {"address-2", &selection::TFilterEndpoint::Address2},
    {"mac", &selection::TFilterEndpoint::Mac},
    {"groupid", &selection::TFilterEndpoint::GroupId, -1},
};

// An endpoint's `port` element; its items follow.
const Field<selection::TFilterEndpoint> kEndpointPortFields[] = {
    {"type", &selection::TFilterEndpoint::PortKind, selection::pkAny},
};

// ---------------------------------------------------------------------------------------------
// Settings sections

void WriteGeneral(pugi::xml_node root, const TProfileState& state) {
  pugi::xml_node general = root.append_child("general");
  pugi::xml_node rates = general.append_child("rates");
  // "Unlimited" is appended on every load, so storing it would double it.
  for (const TShapingRate& rate : state.Rates) {
    if (IsUnlimited(rate)) continue;
    pugi::xml_node item = rates.append_child("item");
    AddText(item, "name", rate.Name);
    AddText(item, "rate", RateToText(rate));
  }
  WriteFields(general, state.Settings, kGeneralFields);
  if (state.Settings.Seed) AddText(general, "seed", std::to_string(*state.Settings.Seed));
}

void ReadGeneral(pugi::xml_node general, TProfileState& state) {
  if (pugi::xml_node rates = general.child("rates")) {
    // Built aside: a bad rate text must not leave the window with half a table.
    TShapingRateTable table;
    for (pugi::xml_node item : rates.children()) {
      if (!IsElement(item)) continue;
      table.Add(TShapingRate(ReadText(item, "name", ""), ReadText(item, "rate", "0")));
    }
    table.Add(TShapingRate(std::string(kUnlimitedRateName), kUnlimitedRateName));
    // rateindex is a position in the sorted table, as the rate box shows it.
    table.Sort();
    state.Rates = std::move(table);
  }
  ReadFields(general, state.Settings, kGeneralFields);
  // Older profiles have no seed: each of their runs draws a new one.
  const std::string seed = ElementText(general.child("seed"));
  if (platform::TrimBlanks(seed).empty()) {
    state.Settings.Seed.reset();
  } else {
    state.Settings.Seed = SeedFromText(seed);
    if (!state.Settings.Seed) throw platform::Error("'" + seed + "' is not a valid seed");
  }
}

// Calls visit(element, section, fields) for each impairment section, in document order. `Settings`
// is TEmulationSettings, const for writing.
template <typename Settings, typename Visit>
void ForEachSection(Settings& s, Visit visit) {
  visit("latency", s.Latency, kLatencyFields);
  visit("loss", s.Loss, kLossFields);
  visit("duplication", s.Duplication, kDuplicationFields);
  visit("reordering", s.Reordering, kReorderingFields);
  visit("corruption", s.Corruption, kCorruptionFields);
  visit("capture", s.Capture, kCaptureFields);
  visit("blocking", s.Blocking, kBlockingFields);
}

void WriteSections(pugi::xml_node root, const TEmulationSettings& s) {
  ForEachSection(s, [&](const char* element, const auto& section, const auto& fields) {
    WriteFields(root.append_child(element), section, fields);
  });
}

void ReadSections(pugi::xml_node root, TEmulationSettings& s) {
  ForEachSection(s, [&](const char* element, auto& section, const auto& fields) {
    if (pugi::xml_node node = root.child(element)) ReadFields(node, section, fields);
  });
}

// ---------------------------------------------------------------------------------------------
// Filter and groups

void WriteEndpoint(pugi::xml_node node, const selection::TFilterEndpoint& endpoint) {
  WriteFields(node.append_child("address"), endpoint, kEndpointAddressFields);

  pugi::xml_node port = node.append_child("port");
  WriteFields(port, endpoint, kEndpointPortFields);
  pugi::xml_node items = port.append_child("items");
  for (std::uint16_t value : endpoint.Ports) AddInteger(items, "item", value);
}

void ReadEndpoint(pugi::xml_node filter, const char* name, selection::TFilterEndpoint& endpoint) {
  const pugi::xml_node node = filter.child(name);
  if (!node) throw platform::Error(std::string("The traffic filter has no '") + name + "' element");

  ReadFields(node.child("address"), endpoint, kEndpointAddressFields);

  endpoint.Ports.clear();
  const pugi::xml_node port = node.child("port");
  if (!port) {
    throw platform::Error(std::string("The traffic filter's '") + name + "' has no 'port' element");
  }
  ReadFields(port, endpoint, kEndpointPortFields);
  for (pugi::xml_node item : port.child("items").children()) {
    if (!IsElement(item)) continue;
    endpoint.Ports.push_back(Low16(ParseInt32(ElementText(item)).value_or(0)));
  }
}

// ---------------------------------------------------------------------------------------------
// Files

std::string ReadFileBytes(const std::string& fileName) {
  platform::FileBytes file = platform::ReadFile(fileName, kMaxProfileBytes);
  if (file.Error != 0) throw platform::Error(platform::ErrorText(file.Error));
  return std::move(file.Bytes);
}

// Written aside and renamed over the old file, so a failed save never destroys the previous profile.
void WriteFileBytes(const std::string& fileName, std::string_view bytes) {
  try {
    platform::ReplaceFileAtomically(fileName, bytes, 0666);
  } catch (const platform::SystemError& error) {
    throw platform::Error(error.text());
  }
}

}  // namespace

// -----------------------------------------------------------------------------------------------

void SaveFilterAndGroups(pugi::xml_node root, const selection::TTrafficFilter& filter,
                         const selection::TGroupList& groups) {
  pugi::xml_node groupsNode = root.append_child("groups");
  for (int i = 0; i < groups.Count(); ++i) {
    pugi::xml_node group = groupsNode.append_child("group");
    group.append_attribute("name").set_value(groups.Name(i).c_str());
    for (const selection::TIPAddr& address : groups.Addresses(i)) {
      AddText(group, "item", selection::IPAddrToText(address));
    }
  }

  pugi::xml_node filterNode = root.append_child("filter");
  WriteFields(filterNode, filter, kFilterFields);
  WriteEndpoint(filterNode.append_child("source"), filter.Source);
  WriteEndpoint(filterNode.append_child("destination"), filter.Destination);
}

void LoadFilterAndGroups(pugi::xml_node root, selection::TTrafficFilter& filter,
                         selection::TGroupList& groups) {
  groups.Clear();
  for (pugi::xml_node group : root.child("groups").children()) {
    if (!IsElement(group)) continue;
    const int index = groups.Add(group.attribute("name").value());
    selection::TIPAddrList& addresses = groups.Addresses(index);
    for (pugi::xml_node item : group.children()) {
      if (!IsElement(item)) continue;
      if (std::optional<selection::TIPAddr> address = AddressFromText(std::string(platform::TrimBlanks(ElementText(item))))) {
        addresses.Add(*address);
      }
    }
  }

  const pugi::xml_node filterNode = root.child("filter");
  if (!filterNode) return;
  ReadFields(filterNode, filter, kFilterFields);
  ReadEndpoint(filterNode, "source", filter.Source);
  ReadEndpoint(filterNode, "destination", filter.Destination);
}

std::string WriteProfileDocument(const TProfileState& state) {
  pugi::xml_document document;
  pugi::xml_node declaration = document.append_child(pugi::node_declaration);
  declaration.append_attribute("version").set_value("1.0");
  declaration.append_attribute("encoding").set_value("utf-8");

  pugi::xml_node root = document.append_child("simulator-profile");
  WriteGeneral(root, state);
  WriteSections(root, state.Settings);
  SaveFilterAndGroups(root, state.Filter, state.Groups);

  StringWriter writer;
  document.save(writer, "  ", pugi::format_indent, pugi::encoding_utf8);
  return std::move(writer.text());
}

void ReadProfileDocument(std::string_view bytes, TProfileState& state) {
  if (bytes.empty()) throw platform::Error(kIncorrectProfile);
  pugi::xml_document document;
  const pugi::xml_parse_result result = document.load_buffer(bytes.data(), bytes.size(), kParseOptions);
  if (result.status == pugi::status_no_document_element) throw platform::Error(kIncorrectProfile);
  if (!result) {
    throw platform::Error(std::string(result.description()) + " at offset " +
                          std::to_string(result.offset));
  }
  const pugi::xml_node root = document.document_element();
  if (std::string_view(root.name()) != "simulator-profile") throw platform::Error(kIncorrectProfile);

  if (pugi::xml_node general = root.child("general")) ReadGeneral(general, state);
  ReadSections(root, state.Settings);

  LoadFilterAndGroups(root, state.Filter, state.Groups);
}

void SaveProfile(const std::string& fileName, const TProfileState& state,
                 platform::SettingsStore* store) {
  const std::string bytes = WriteProfileDocument(state);
  try {
    if (!fileName.empty()) {
      WriteFileBytes(fileName, bytes);
      return;
    }
    if (store == nullptr) return;
    store->WriteBinary(kProfileStoreKey, kProfileStoreValue,
                       std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    store->Save();
  } catch (const platform::Error& e) {
    throw platform::Error(kSaveFailed + std::string(e.what()));
  }
}

bool LoadProfile(const std::string& fileName, TProfileState& state,
                 const platform::SettingsStore* store) {
  try {
    std::string bytes;
    if (!fileName.empty()) {
      bytes = ReadFileBytes(fileName);
    } else if (store != nullptr) {
      const std::optional<platform::SettingsStore::Value> value =
          store->Read(kProfileStoreKey, kProfileStoreValue);
      // A value of another type is not one this program wrote; it is treated as absent.
      if (value && value->Type == platform::SettingsStore::ValueType::Binary) {
        bytes.assign(value->Binary.begin(), value->Binary.end());
      }
    }
    if (bytes.empty()) return false;
    ReadProfileDocument(bytes, state);
  } catch (const platform::Error& e) {
    throw platform::Error(kOpenFailed + std::string(e.what()));
  }
  return true;
}

}  // namespace config
