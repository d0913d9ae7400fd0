#pragma once

#include <memory>
#include <string>
#include <vector>

#include "selection/IPUtil.h"

namespace selection {

// Named address groups, referred to by position. The list owns each group's address list; a
// position is not stable (deleting a group moves the later ones down) and nothing renumbers the
// filter's references.
class TGroupList {
 public:
  TGroupList() = default;
  TGroupList(const TGroupList& other) { Assign(other); }
  TGroupList& operator=(const TGroupList& other) {
    Assign(other);
    return *this;
  }

  // Replaces the contents with a deep copy of `other`: names and copies of every address list.
  void Assign(const TGroupList& other);

  int Count() const noexcept { return static_cast<int>(groups_.size()); }
  bool Contains(int index) const noexcept { return index >= 0 && index < Count(); }
  const std::string& Name(int index) const { return groups_.at(Checked(index)).name; }
  TIPAddrList& Addresses(int index) { return *groups_.at(Checked(index)).addresses; }
  const TIPAddrList& Addresses(int index) const { return *groups_.at(Checked(index)).addresses; }

  // Appends a group with an empty address list; returns its position.
  int Add(std::string name);
  void Rename(int index, std::string name);
  void Delete(int index);
  void Clear() noexcept { groups_.clear(); }

  friend bool operator==(const TGroupList& a, const TGroupList& b);

 private:
  struct Group {
    std::string name;
    std::unique_ptr<TIPAddrList> addresses;
  };
  static std::size_t Checked(int index);

  std::vector<Group> groups_;
};

}  // namespace selection
