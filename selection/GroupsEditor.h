#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "selection/Groups.h"

namespace selection {

// The Groups dialog's work on its own copy of the group list. The filter's two group positions are
// given at the start: the group at either position cannot be deleted, whatever the filter's address
// kinds say, because the filter refers to groups by position only. Deleting an earlier group moves
// the later ones down; RenumberedGroupId tells the owner where a group went, so the filter keeps
// selecting the group the user chose rather than whichever group slid into its old position.
class TGroupsEditor {
 public:
  TGroupsEditor(const TGroupList& groups, std::int32_t sourceGroupId, std::int32_t destinationGroupId);

  const TGroupList& Groups() const noexcept { return groups_; }

  // An empty name adds or renames nothing. Add returns the new group's position, or -1.
  int AddGroup(const std::string& name);
  bool RenameGroup(int index, const std::string& name);
  // The refusal's message when the filter uses the position; nothing changes then.
  std::optional<std::string> DeleteGroup(int index);

  // Positions outside the list or its address lists change nothing.
  void AddAddress(int group, const TIPAddr& address);
  void ReplaceAddress(int group, int index, const TIPAddr& address);
  void DeleteAddress(int group, int index);

  // The present position of the group that was at `original` when the editor was made; -1 when it
  // was deleted or never existed.
  std::int32_t RenumberedGroupId(std::int32_t original) const noexcept;

 private:
  TGroupList groups_;
  std::int32_t sourceGroupId_;
  std::int32_t destinationGroupId_;
  std::vector<std::int32_t> origins_;  // per present group its first position, -1 for a new one
};

// The address dialog's caption for an address of that family: "Add an IPv4 address" or "... IPv6 ...".
std::string IPEditorCaption(const TIPAddr& address);
// What OK in the address dialog reports for an edit that IsEmpty; none when the address may be taken.
std::optional<std::string> CheckEditedAddress(bool editIsEmpty);

}  // namespace selection
