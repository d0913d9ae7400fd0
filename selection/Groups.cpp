/*
 * Keeps named groups in order, each owning its address list through a unique_ptr, and copies them
 * deeply. A bad position throws std::out_of_range: Checked catches a negative one and vector::at
 * one past the end.
 */
#include "selection/Groups.h"

#include <stdexcept>

namespace selection {

std::size_t TGroupList::Checked(int index) {
  if (index < 0) throw std::out_of_range("group position " + std::to_string(index));
  return static_cast<std::size_t>(index);
}

void TGroupList::Assign(const TGroupList& other) {
  if (this == &other) return;
  // The copy is built in full before it replaces groups_, so a throw while copying leaves the old
  // contents as they were.
  std::vector<Group> copy;
  copy.reserve(other.groups_.size());
  for (const Group& g : other.groups_)
    copy.push_back({g.name, std::make_unique<TIPAddrList>(*g.addresses)});
  groups_ = std::move(copy);
}

int TGroupList::Add(std::string name) {
  groups_.push_back({std::move(name), std::make_unique<TIPAddrList>()});
  return Count() - 1;
}

void TGroupList::Rename(int index, std::string name) { groups_.at(Checked(index)).name = std::move(name); }

void TGroupList::Delete(int index) {
  // Only validates, so a position past the end throws here before erase could use it.
  groups_.at(Checked(index));
  groups_.erase(groups_.begin() + index);
}

bool operator==(const TGroupList& a, const TGroupList& b) {
  if (a.groups_.size() != b.groups_.size()) return false;
  for (std::size_t i = 0; i < a.groups_.size(); ++i) {
    if (a.groups_[i].name != b.groups_[i].name || !(*a.groups_[i].addresses == *b.groups_[i].addresses))
      return false;
  }
  return true;
}

}  // namespace selection
