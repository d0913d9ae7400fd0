/*
 * Reads an interface's ethtool feature set through SIOCETHTOOL and switches off the features a
 * predicate selects, then checks the result. Reading takes three requests in a fixed order: the
 * feature count, then names and bit blocks, both sized by that count. SwitchOffFeatures builds one
 * set request from the changeable selected features and re-reads to confirm each is off. The last
 * three functions are name predicates for it.
 */
#include "driver/linux/Offloads.h"

#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/SystemError.h"

namespace driver::linux_binding {
namespace {

// Room for an ethtool request with its variable part, aligned for the 64-bit fields.
class EthtoolBuffer {
 public:
  // Rounds up to whole 8-byte words and adds one spare word, all zeroed. Example: 20 bytes becomes
  // 3 + 1 = 4 words, which is 32 bytes.
  explicit EthtoolBuffer(std::size_t size) : words_((size + 7) / 8 + 1, 0) {}
  template <typename T>
  T* As() noexcept {
    return reinterpret_cast<T*>(words_.data());
  }
  void* data() noexcept { return words_.data(); }

 private:
  std::vector<std::uint64_t> words_;
};

void Ethtool(int socketFd, const std::string& interfaceName, const char* what, void* request) {
  ifreq ifr{};
  // ifr was zeroed, so a name shorter than ifr_name keeps its terminating null.
  if (interfaceName.size() >= sizeof ifr.ifr_name) throw platform::SystemError(what + (" " + interfaceName), ENAMETOOLONG);
  std::memcpy(ifr.ifr_name, interfaceName.data(), interfaceName.size());
  ifr.ifr_data = static_cast<char*>(request);
  if (::ioctl(socketFd, SIOCETHTOOL, &ifr) < 0) {
    platform::ThrowSystemError(std::string("SIOCETHTOOL ") + what + " " + interfaceName);
  }
}

// The extra uint32 is room for the one count the kernel writes into data[0].
std::uint32_t FeatureCount(int socketFd, const std::string& interfaceName) {
  EthtoolBuffer buffer(sizeof(ethtool_sset_info) + sizeof(std::uint32_t));
  auto* info = buffer.As<ethtool_sset_info>();
  info->cmd = ETHTOOL_GSSET_INFO;
  info->sset_mask = std::uint64_t{1} << ETH_SS_FEATURES;
  Ethtool(socketFd, interfaceName, "ETHTOOL_GSSET_INFO", info);
  // The kernel clears the mask bit when it does not report the feature set, and that case counts
  // as no features.
  return (info->sset_mask & (std::uint64_t{1} << ETH_SS_FEATURES)) != 0 ? info->data[0] : 0;
}

// Each name is a fixed ETH_GSTRING_LEN slot that need not end in a null, hence strnlen.
std::vector<std::string> FeatureNames(int socketFd, const std::string& interfaceName, std::uint32_t count) {
  EthtoolBuffer buffer(sizeof(ethtool_gstrings) + std::size_t{count} * ETH_GSTRING_LEN);
  auto* strings = buffer.As<ethtool_gstrings>();
  strings->cmd = ETHTOOL_GSTRINGS;
  strings->string_set = ETH_SS_FEATURES;
  strings->len = count;
  Ethtool(socketFd, interfaceName, "ETHTOOL_GSTRINGS", strings);
  std::vector<std::string> names;
  names.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    const auto* text = reinterpret_cast<const char*>(strings->data + std::size_t{i} * ETH_GSTRING_LEN);
    names.emplace_back(text, ::strnlen(text, ETH_GSTRING_LEN));
  }
  return names;
}

// Each block holds 32 features. Example: 65 features take 3 blocks.
constexpr std::uint32_t Blocks(std::uint32_t count) { return (count + 31) / 32; }

std::vector<ethtool_get_features_block> FeatureBlocks(int socketFd, const std::string& interfaceName,
                                                      std::uint32_t count) {
  const std::uint32_t blocks = Blocks(count);
  EthtoolBuffer buffer(sizeof(ethtool_gfeatures) + blocks * sizeof(ethtool_get_features_block));
  auto* features = buffer.As<ethtool_gfeatures>();
  features->cmd = ETHTOOL_GFEATURES;
  // size tells the kernel how many blocks the buffer has room for.
  features->size = blocks;
  Ethtool(socketFd, interfaceName, "ETHTOOL_GFEATURES", features);
  return {features->features, features->features + blocks};
}

// The caller has already picked the block with index / 32.
bool Bit(std::uint32_t word, std::uint32_t index) { return (word >> (index % 32) & 1) != 0; }

bool StartsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }
bool EndsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

std::vector<DeviceFeature> ReadFeatures(int socketFd, const std::string& interfaceName) {
  const std::uint32_t count = FeatureCount(socketFd, interfaceName);
  const auto names = FeatureNames(socketFd, interfaceName, count);
  const auto blocks = FeatureBlocks(socketFd, interfaceName, count);
  std::vector<DeviceFeature> features;
  features.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    const auto& block = blocks[i / 32];
    // A feature's second field comes from the available bit and is read back as Changeable.
    features.push_back(DeviceFeature{names[i], Bit(block.available, i), Bit(block.active, i)});
  }
  return features;
}

// The buffer is zeroed, so every selected bit has valid set and requested clear, which asks the
// kernel to turn that feature off. Bits left unset are not touched.
void SwitchOffFeatures(int socketFd, const std::string& interfaceName, bool (*select)(std::string_view name)) {
  const auto before = ReadFeatures(socketFd, interfaceName);
  const auto count = static_cast<std::uint32_t>(before.size());
  const std::uint32_t blocks = Blocks(count);
  EthtoolBuffer buffer(sizeof(ethtool_sfeatures) + blocks * sizeof(ethtool_set_features_block));
  auto* request = buffer.As<ethtool_sfeatures>();
  request->cmd = ETHTOOL_SFEATURES;
  request->size = blocks;
  bool any = false;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (before[i].Changeable && select(before[i].Name)) {
      request->features[i / 32].valid |= std::uint32_t{1} << (i % 32);
      any = true;
    }
  }
  // When nothing is changeable and selected, no request is sent and nothing is verified.
  if (!any) return;
  // A positive answer only says the kernel adjusted dependent features; the check below decides.
  Ethtool(socketFd, interfaceName, "ETHTOOL_SFEATURES", request);
  // Only changeable features are checked, so a fixed feature that is on does not throw.
  for (const auto& feature : ReadFeatures(socketFd, interfaceName)) {
    if (feature.Active && feature.Changeable && select(feature.Name)) {
      throw platform::Error("ethtool " + interfaceName + ": " + feature.Name + " stays on");
    }
  }
}

// Accepts tx- names for checksum, scatter-gather or generic segmentation, and any tx- name ending
// in "segmentation".
bool IsTransmitOffload(std::string_view name) {
  if (!StartsWith(name, "tx-")) return false;
  return StartsWith(name, "tx-checksum") || StartsWith(name, "tx-scatter-gather") || StartsWith(name, "tx-gso-") ||
         EndsWith(name, "segmentation");
}

// Example: "tx-gre-segmentation" passes IsTransmitOffload but is not in the list, so it returns
// true.
bool IsUndescribedOffload(std::string_view name) {
  constexpr std::string_view kDescribed[] = {
      "tx-checksum-ip-generic", "tx-checksum-ipv4",           "tx-checksum-ipv6",
      "tx-scatter-gather",      "tx-scatter-gather-fraglist", "tx-tcp-segmentation",
      "tx-tcp-ecn-segmentation", "tx-tcp-mangleid-segmentation", "tx-tcp6-segmentation",
      "tx-udp-segmentation",    "tx-generic-segmentation",
  };
  if (!IsTransmitOffload(name)) return false;
  for (const auto described : kDescribed)
    if (name == described) return false;
  return true;
}

// Matches the generic and large receive offloads, every rx-gro- feature, and UDP GRO forwarding.
bool IsReceiveAggregation(std::string_view name) {
  return name == "generic-receive-offload" || name == "large-receive-offload" || StartsWith(name, "rx-gro-") ||
         name == "rx-udp-gro-forwarding";
}

}  // namespace driver::linux_binding
