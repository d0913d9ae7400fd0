/*
 * Edits a deep copy of a group list, made by TGroupList's copy constructor, while origins_ records
 * for each present group the position it had when the editor was made. origins_ and the list keep
 * the same length and order: AddGroup pushes -1 beside each new group, and DeleteGroup erases the
 * same position from both.
 */
#include "selection/GroupsEditor.h"

namespace selection {

TGroupsEditor::TGroupsEditor(const TGroupList& groups, std::int32_t sourceGroupId, std::int32_t destinationGroupId)
    : groups_(groups), sourceGroupId_(sourceGroupId), destinationGroupId_(destinationGroupId) {
  for (std::int32_t i = 0; i < groups_.Count(); ++i) origins_.push_back(i);
}

int TGroupsEditor::AddGroup(const std::string& name) {
  if (name.empty()) return -1;
  origins_.push_back(-1);
  return groups_.Add(name);
}

bool TGroupsEditor::RenameGroup(int index, const std::string& name) {
  if (name.empty() || !groups_.Contains(index)) return false;
  groups_.Rename(index, name);
  return true;
}

std::optional<std::string> TGroupsEditor::DeleteGroup(int index) {
  if (!groups_.Contains(index)) return std::nullopt;
  // The filter's groups are where they have moved to by the deletions made so far.
  if (index == RenumberedGroupId(sourceGroupId_) || index == RenumberedGroupId(destinationGroupId_))
    return std::string("This group is being used in the filter and cannot be deleted");
  groups_.Delete(index);
  origins_.erase(origins_.begin() + index);
  return std::nullopt;
}

std::int32_t TGroupsEditor::RenumberedGroupId(std::int32_t original) const noexcept {
  // A negative filter id gives -1, which no present position equals, so DeleteGroup never refuses
  // on its account. Example: with groups at 0, 1 and 2 and group 0 deleted, origins_ is {1, 2}, so
  // RenumberedGroupId(2) gives 1.
  if (original < 0) return -1;
  for (std::size_t i = 0; i < origins_.size(); ++i)
    if (origins_[i] == original) return static_cast<std::int32_t>(i);
  return -1;
}

void TGroupsEditor::AddAddress(int group, const TIPAddr& address) {
  if (groups_.Contains(group)) groups_.Addresses(group).Add(address);
}

void TGroupsEditor::ReplaceAddress(int group, int index, const TIPAddr& address) {
  if (!groups_.Contains(group)) return;
  TIPAddrList& list = groups_.Addresses(group);
  // A negative or too-large address index is dropped here rather than reaching the list's
  // operator[], which does not check it.
  if (index >= 0 && static_cast<std::size_t>(index) < list.Count()) list[static_cast<std::size_t>(index)] = address;
}

void TGroupsEditor::DeleteAddress(int group, int index) {
  if (!groups_.Contains(group)) return;
  TIPAddrList& list = groups_.Addresses(group);
  if (index >= 0 && static_cast<std::size_t>(index) < list.Count()) list.Delete(static_cast<std::size_t>(index));
}

std::string IPEditorCaption(const TIPAddr& address) {
  return "Add an IPv" + std::to_string(address.IsIPv4() ? 4 : 6) + " address";
}

std::optional<std::string> CheckEditedAddress(bool editIsEmpty) {
  if (editIsEmpty) return std::string("Incorrect address");
  return std::nullopt;
}

}  // namespace selection
