/*
 * Builds a sample group list and a TCP filter, loads them into the filter editor, and saves
 * screenshots. It captures each editor page and several protocol and address-kind states, then the
 * groups dialog, then the address editor for an IPv4 and an IPv6 address. Every image goes through
 * Save, which shows the dialog, waits for it to be exposed and grabs it. A failed save only clears
 * the result, so each later screenshot is still attempted.
 */
#include "tests/ui/FilterScreenshots.h"

#include <arpa/inet.h>

#include <cstdio>

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QListWidget>
#include <QRadioButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTest>
#include <QTreeWidget>

#include "ui/EditFilter.h"
#include "ui/GroupsDialog.h"
#include "ui/IPEdit.h"

namespace ui_test {

namespace {

// Showing the dialog, waiting for exposure and then draining pending events lets layout and
// painting finish before grab reads the widget. The printed line reports each path as wrote or
// FAILED.
bool Save(QWidget& dialog, const QString& path) {
  dialog.show();
  (void)QTest::qWaitForWindowExposed(&dialog);
  QCoreApplication::processEvents();
  const bool saved = dialog.grab().save(path);
  std::printf("%s %s\n", saved ? "wrote" : "FAILED", qPrintable(path));
  return saved;
}

// Parses IPv6 text into an address that starts zeroed before parsing.
selection::TIPAddr V6(const char* text) {
  selection::TIn6_addr address{};
  selection::TextToIn6Addr(text, address);
  return selection::TIPAddr::Create(address);
}

}  // namespace

bool SaveFilterDialogs(QWidget& owner, const QString& folder, const QString& theme) {
  bool ok = true;
  // Builds output file names: with folder "out", theme "dark" and name "groups" it yields
  // "out/dark-groups.png".
  const auto path = [&](const char* name) { return QStringLiteral("%1/%2-%3.png").arg(folder, theme, QLatin1String(name)); };

  selection::TGroupList groups;
  // Add returns the new group's id, kept so that the filter's destination and the groups dialog
  // can refer to this group.
  const int servers = groups.Add("Build servers");
  groups.Addresses(servers).Add(selection::TIPAddr::Create(inet_addr("10.77.1.10")));
  groups.Addresses(servers).Add(selection::TIPAddr::Create(inet_addr("10.77.1.11")));
  groups.Addresses(servers).Add(V6("fd00:77::10"));
  groups.Add("Office printers");
  groups.Add("VPN gateways");

  // A filter a user might set: TCP from a range of addresses on a range of ports to a group's
  // web ports.
  selection::TTrafficFilter filter;
  filter.Scope = selection::fsOnlyMatching;
  filter.Protocol = selection::fpIPv4Tcp;
  filter.VlanId = 12;
  filter.Source.AddressKind = selection::akIPRange;
  filter.Source.Address1 = selection::TIPAddr::Create(inet_addr("10.77.0.1"));
  filter.Source.Address2 = selection::TIPAddr::Create(inet_addr("10.77.0.100"));
  filter.Source.PortKind = selection::pkRange;
  filter.Source.Ports = {1024, 65535};
  filter.Destination.AddressKind = selection::akGroup;
  filter.Destination.GroupId = servers;
  filter.Destination.PortKind = selection::pkList;
  filter.Destination.Ports = {80, 443, 8080};
  {
    QStringList names;
    // The editor takes group names in id order, so index i of this list names group i.
    for (int i = 0; i < groups.Count(); ++i) names << QString::fromStdString(groups.Name(i));
    ui::TfmEditFilter dialog(&owner, names);
    dialog.SetForm(selection::LoadFilterForm(filter, groups.Count()));
    dialog.Dst.lbPortList->item(1)->setSelected(true);
    const char* const pages[] = {"filter-general", "filter-source", "filter-destination"};
    for (int page = 0; page < 3; ++page) {
      dialog.Pages->setCurrentIndex(page);
      // Each page is made current before its grab; ok stays false once any save fails.
      ok &= Save(dialog, path(pages[page]));
    }
    // The other family and kinds: an IPv6 single address and a MAC address.
    dialog.cmbProtocol->setCurrentText(QStringLiteral("IPv6 UDP"));
    dialog.Src.rbIpAddr->click();
    dialog.Src.edIPv6First->setText(QStringLiteral("fd00:77::1"));
    dialog.Src.rbPortSingle->click();
    dialog.Src.edPortSingle->setText(QStringLiteral("53"));
    dialog.Pages->setCurrentIndex(1);
    ok &= Save(dialog, path("filter-source-ipv6"));
    dialog.Dst.rbMacAddr->click();
    dialog.Dst.edMac->setText(QStringLiteral("00155D01A2B3"));
    dialog.Pages->setCurrentIndex(2);
    ok &= Save(dialog, path("filter-destination-mac"));
    // A protocol without addresses: the boxes are disabled.
    dialog.cmbProtocol->setCurrentText(QStringLiteral("ARP"));
    // Only the protocol changes here, so the capture is of the destination page left current by
    // the previous grab.
    ok &= Save(dialog, path("filter-destination-disabled"));
    dialog.hide();
  }
  {
    ui::TfmGroups dialog(&owner, groups, -1, servers);
    dialog.SelectGroup(servers);
    dialog.SelectAddress(2);
    ok &= Save(dialog, path("groups"));
    dialog.hide();
  }
  // Opens one address editor per family, each on an address that was added to the servers group.
  for (const bool v6 : {false, true}) {
    ui::TfmIPEditor dialog(&owner, v6 ? V6("fd00:77::10") : selection::TIPAddr::Create(inet_addr("10.77.1.10")));
    ok &= Save(dialog, path(v6 ? "groups-address-ipv6" : "groups-address-ipv4"));
    dialog.hide();
  }
  return ok;
}

}  // namespace ui_test
