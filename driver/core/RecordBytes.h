#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

// Little-endian fields of request records, read and written in place. Callers check the record's
// length first.
namespace driver {

static_assert(std::endian::native == std::endian::little, "records are little-endian, as is this host");

template <typename T>
T LoadField(std::span<const std::uint8_t> record, std::size_t offset) noexcept {
  T value;
  std::memcpy(&value, record.data() + offset, sizeof value);
  return value;
}

template <typename T>
void StoreField(std::span<std::uint8_t> record, std::size_t offset, T value) noexcept {
  std::memcpy(record.data() + offset, &value, sizeof value);
}

}  // namespace driver
