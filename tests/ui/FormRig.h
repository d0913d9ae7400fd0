#pragma once

#include <memory>
#include <vector>

#include <QStringList>

#include "driverapi/SimulatedDriver.h"
#include "engine/Engine.h"
#include "engine/ErrorMailbox.h"
#include "netinfo/NetStat.h"
#include "netinfo/TcpTable.h"
#include "platform/SettingsStore.h"
#include "ui/SimulatorForm.h"

namespace ui_test {

// The window on the simulated driver: adapters "sim0", "sim1" ..., connections from `Rows`, and
// failures collected in `Errors` instead of error boxes.
class FormRig {
 public:
  explicit FormRig(int adapters = 1, const QStringList& arguments = {}, platform::SettingsStore* store = nullptr,
                   const std::vector<std::string>& names = {});
  ~FormRig();

  ui::TSimulatorForm& Form() { return *form_; }
  template <typename T>
  T* Find(const char* name) {
    return form_->findChild<T*>(QString::fromLatin1(name));
  }

  driverapi::SimulatedDriver Driver;
  std::vector<driverapi::AdapterHandle> Adapters;
  engine::TErrorMailbox Mailbox;
  std::unique_ptr<engine::TEngine> Engine;
  std::vector<netinfo::TcpRow> Rows;
  netinfo::SocketOwners Owners;  // socket inode to process id
  QStringList Errors;

 private:
  std::unique_ptr<ui::TSimulatorForm> form_;
};

// An established IPv4 (or, with `v6`, IPv6) connection between two test addresses.
netinfo::TcpRow Connection(int localPort, int remotePort, bool v6 = false);

}  // namespace ui_test
