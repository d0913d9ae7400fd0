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
#include <utility>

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
  AddInteger(general, "direction", state.Settings.Direction);
  AddInteger(general, "rateindex", state.Settings.RateIndex);
  AddText(general, "cardindex", state.Settings.Adapter);
}

void WriteSections(pugi::xml_node root, const TEmulationSettings& s) {
  pugi::xml_node latency = root.append_child("latency");
  AddBoolean(latency, "enabled", s.Latency.Enabled);
  AddInteger(latency, "type", s.Latency.Kind);
  AddInteger(latency, "delayfrom", s.Latency.DelayFrom);
  AddInteger(latency, "delayto", s.Latency.DelayTo);
  AddInteger(latency, "impact", s.Latency.Impact);
  AddInteger(latency, "correlation", s.Latency.Correlation);

  pugi::xml_node loss = root.append_child("loss");
  AddBoolean(loss, "enabled", s.Loss.Enabled);
  AddInteger(loss, "impact", s.Loss.Impact);
  AddInteger(loss, "type", s.Loss.Type);
  AddInteger(loss, "burstlo", s.Loss.BurstLo);
  AddInteger(loss, "bursthi", s.Loss.BurstHi);

  pugi::xml_node duplication = root.append_child("duplication");
  AddBoolean(duplication, "enabled", s.Duplication.Enabled);
  AddInteger(duplication, "impact", s.Duplication.Impact);
  AddInteger(duplication, "type", s.Duplication.Type);

  pugi::xml_node reordering = root.append_child("reordering");
  AddBoolean(reordering, "enabled", s.Reordering.Enabled);
  AddInteger(reordering, "impact", s.Reordering.Impact);
  AddInteger(reordering, "gap", s.Reordering.Gap);

  pugi::xml_node corruption = root.append_child("corruption");
  AddBoolean(corruption, "enabled", s.Corruption.Enabled);
  AddInteger(corruption, "impact", s.Corruption.Impact);
  AddInteger(corruption, "type", s.Corruption.Type);
  AddText(corruption, "berval", s.Corruption.BerValue);
  AddInteger(corruption, "time", s.Corruption.BerUnit);

  pugi::xml_node capture = root.append_child("capture");
  AddBoolean(capture, "enabled", s.Capture.Enabled);
  AddText(capture, "before", s.Capture.Before);
  AddText(capture, "after", s.Capture.After);
  AddInteger(capture, "writemode", s.Capture.WriteMode);
  AddInteger(capture, "snaplen", s.Capture.SnapLen);

  pugi::xml_node blocking = root.append_child("blocking");
  AddBoolean(blocking, "enabled", s.Blocking.Enabled);
  AddText(blocking, "portlist", s.Blocking.PortList);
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
  TEmulationSettings& s = state.Settings;
  s.Direction = ReadInteger(general, "direction", kDirectionBoth);
  s.RateIndex = ReadInteger(general, "rateindex", 0);
  s.Adapter = ReadText(general, "cardindex", "");
}

void ReadLatency(pugi::xml_node node, TLatencySettings& latency) {
  latency.Enabled = ReadBoolean(node, "enabled", false);
  latency.Kind = ReadInteger(node, "type", kLatencyFixed);
  latency.DelayFrom = ReadInteger(node, "delayfrom", 0);
  latency.DelayTo = ReadInteger(node, "delayto", 0);
  latency.Impact = ReadInteger(node, "impact", 1);
  latency.Correlation = ReadInteger(node, "correlation", 0);
}

void ReadLoss(pugi::xml_node node, TLossSettings& loss) {
  loss.Enabled = ReadBoolean(node, "enabled", false);
  loss.Impact = ReadInteger(node, "impact", 10);
  loss.Type = ReadInteger(node, "type", kAmountPercentage);
  loss.BurstLo = ReadInteger(node, "burstlo", 1);
  loss.BurstHi = ReadInteger(node, "bursthi", 1);
}

void ReadDuplication(pugi::xml_node node, TDuplicationSettings& duplication) {
  duplication.Enabled = ReadBoolean(node, "enabled", false);
  duplication.Impact = ReadInteger(node, "impact", 10);
  duplication.Type = ReadInteger(node, "type", kAmountPercentage);
}

void ReadReordering(pugi::xml_node node, TReorderingSettings& reordering) {
  reordering.Enabled = ReadBoolean(node, "enabled", false);
  reordering.Impact = ReadInteger(node, "impact", 10);
  reordering.Gap = ReadInteger(node, "gap", 1);
}

void ReadCorruption(pugi::xml_node node, TCorruptionSettings& corruption) {
  corruption.Enabled = ReadBoolean(node, "enabled", false);
  corruption.Impact = ReadInteger(node, "impact", 10);
  // The window picks one of three radio buttons by this value; there is no fourth to fall back on.
  const std::int32_t type = ReadInteger(node, "type", kCorruptionPercentage);
  if (type < 0 || type >= kCorruptionTypeCount) {
    throw platform::Error("Internal error: unknown corruption type " + std::to_string(type));
  }
  corruption.Type = type;
  corruption.BerValue = ReadText(node, "berval", "");
  corruption.BerUnit = ReadInteger(node, "time", kBerPerSecond);
}

void ReadCapture(pugi::xml_node node, TCaptureSettings& capture) {
  capture.Enabled = ReadBoolean(node, "enabled", false);
  // Paths are kept as text; nothing is opened until capture starts.
  capture.Before = ReadText(node, "before", "");
  capture.After = ReadText(node, "after", "");
  capture.WriteMode = ReadInteger(node, "writemode", kWriteOverwrite);
  capture.SnapLen = ReadInteger(node, "snaplen", kSnapLenMax);
}

void ReadBlocking(pugi::xml_node node, TBlockingSettings& blocking) {
  blocking.Enabled = ReadBoolean(node, "enabled", false);
  blocking.PortList = ReadText(node, "portlist", "");
}

// ---------------------------------------------------------------------------------------------
// Filter and groups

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

void WriteEndpoint(pugi::xml_node node, const selection::TFilterEndpoint& endpoint) {
  pugi::xml_node address = node.append_child("address");
  AddInteger(address, "type", endpoint.AddressKind);
  AddText(address, "address-1", selection::IPAddrToText(endpoint.Address1));
  AddText(address, "address-2", selection::IPAddrToText(endpoint.Address2));
  AddText(address, "mac", selection::HWAddrToText(endpoint.Mac));
  AddInteger(address, "groupid", endpoint.GroupId);

  pugi::xml_node port = node.append_child("port");
  AddInteger(port, "type", endpoint.PortKind);
  pugi::xml_node items = port.append_child("items");
  for (std::uint16_t value : endpoint.Ports) AddInteger(items, "item", value);
}

void ReadEndpoint(pugi::xml_node filter, const char* name, selection::TFilterEndpoint& endpoint) {
  const pugi::xml_node node = filter.child(name);
  if (!node) throw platform::Error(std::string("The traffic filter has no '") + name + "' element");

  // Without `address` every address value takes its default.
  const pugi::xml_node address = node.child("address");
  endpoint.AddressKind = Low8(ReadInteger(address, "type", selection::akAnyIP));
  endpoint.Address1 = ReadFilterAddress(address, "address-1");
  endpoint.Address2 = ReadFilterAddress(address, "address-2");
  selection::TextToHWAddr(ReadAddressText(address, "mac", "000000000000"), endpoint.Mac);
  endpoint.GroupId = ReadInteger(address, "groupid", -1);

  endpoint.Ports.clear();
  const pugi::xml_node port = node.child("port");
  if (!port) {
    throw platform::Error(std::string("The traffic filter's '") + name + "' has no 'port' element");
  }
  endpoint.PortKind = Low8(ReadInteger(port, "type", selection::pkAny));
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
    throw platform::Error(platform::ErrorText(error.code()));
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
  AddInteger(filterNode, "enabled", filter.Scope);
  AddInteger(filterNode, "protocol", filter.Protocol);
  AddInteger(filterNode, "vlanid", filter.VlanId);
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
  filter.Scope = Low8(ReadInteger(filterNode, "enabled", selection::fsEverything));
  filter.Protocol = Low8(ReadInteger(filterNode, "protocol", selection::fpAny));
  filter.VlanId = Low16(ReadInteger(filterNode, "vlanid", 0));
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
  TEmulationSettings& s = state.Settings;
  if (pugi::xml_node node = root.child("latency")) ReadLatency(node, s.Latency);
  if (pugi::xml_node node = root.child("loss")) ReadLoss(node, s.Loss);
  if (pugi::xml_node node = root.child("duplication")) ReadDuplication(node, s.Duplication);
  if (pugi::xml_node node = root.child("reordering")) ReadReordering(node, s.Reordering);
  if (pugi::xml_node node = root.child("corruption")) ReadCorruption(node, s.Corruption);
  if (pugi::xml_node node = root.child("capture")) ReadCapture(node, s.Capture);
  if (pugi::xml_node node = root.child("blocking")) ReadBlocking(node, s.Blocking);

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
