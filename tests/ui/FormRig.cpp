/*
 * Builds the main window on a simulated driver for tests. It registers the requested adapters,
 * creates an engine that reports into the mailbox, and fills a host whose callbacks trim adapter
 * names, pick adapter 0, load the connection table from the rig's Rows and Owners, and collect
 * error messages. Connection makes test TCP rows, with ports in network byte order.
 */
#include "tests/ui/FormRig.h"

#include <arpa/inet.h>

#include "netinfo/Adapters.h"

namespace ui_test {

FormRig::FormRig(int adapters, const QStringList& arguments, platform::SettingsStore* store,
                 const std::vector<std::string>& names) {
  for (int i = 0; i < adapters; ++i) {
    driverapi::SimulatedDriver::AdapterSpec adapter;
    // Names come from the list while it lasts, then "sim" plus the index. With one name and three
    // adapters this gives that name, "sim1" and "sim2".
    adapter.Name = i < static_cast<int>(names.size()) ? names[static_cast<std::size_t>(i)] : "sim" + std::to_string(i);
    // Builds a locally administered MAC whose last byte is the index plus one; past 255 adapters
    // that byte wraps.
    adapter.Mac = {0x02, 0, 0, 0, 0, static_cast<std::uint8_t>(i + 1)};
    Adapters.push_back(Driver.AddAdapter(adapter));
  }
  Engine = std::make_unique<engine::TEngine>(Driver, Mailbox.Sink());
  ui::TFormHost host;
  host.Driver = &Driver;
  host.Engine = Engine.get();
  host.Mailbox = &Mailbox;
  host.Store = store;
  host.ReadAdapters = [](driverapi::DriverApi& driver, driverapi::AdapterList& list) {
    // Without the namespace's links the items carry device names; the window shows interface names.
    std::vector<netinfo::AdapterItem> items = netinfo::BuildAdapterItems(driver, list, {});
    for (netinfo::AdapterItem& item : items) {
      // Eight is the length of the prefix, so the remaining text starts at the interface name.
      if (item.Text.starts_with("\\DEVICE\\")) item.Text.erase(0, 8);
    }
    return items;
  };
  host.DefaultAdapter = [](const std::vector<netinfo::AdapterItem>&, const driverapi::AdapterList&) { return 0; };
  // Rows and Owners are read at each refresh, so a test may change them after construction.
  host.RefreshConnections = [this](netinfo::TNetStat& table) { table.Load(Rows, Owners); };
  host.ReportError = [this](const QString& message) { Errors << message; };
  form_ = std::make_unique<ui::TSimulatorForm>(host, arguments);
  form_->show();
}

// The form holds raw pointers to the engine, driver and mailbox, so it goes first, followed by the
// engine that was built on the driver.
FormRig::~FormRig() {
  form_.reset();
  Engine.reset();
}

netinfo::TcpRow Connection(int localPort, int remotePort, bool v6) {
  netinfo::TcpRow row;
  if (v6) {
    selection::TIn6_addr local{}, remote{};
    selection::TextToIn6Addr("fd00::1", local);
    selection::TextToIn6Addr("fd00::2", remote);
    row.LocalAddr = selection::TIPAddr::Create(local);
    row.RemoteAddr = selection::TIPAddr::Create(remote);
  } else {
    row.LocalAddr = selection::TIPAddr::Create(inet_addr("10.77.9.1"));
    row.RemoteAddr = selection::TIPAddr::Create(inet_addr("10.77.9.2"));
  }
  // The row keeps ports in network byte order, hence htons.
  row.LocalPort = htons(static_cast<std::uint16_t>(localPort));
  row.RemotePort = htons(static_cast<std::uint16_t>(remotePort));
  row.State = 5;
  return row;
}

}  // namespace ui_test
