/*
 * Builds the filter dialog's three tabs and moves a selection::TFilterForm in and out of their
 * controls. SetForm saves the form in loaded_, pushes each field into the widgets, then refreshes
 * enabling, address visibility and the port page. Form reads the controls back, keeping the loaded
 * scope, protocol or kind wherever no control holds one. Both endpoint pages come from one builder
 * into the same TEndpointControls shape, and their signal lambdas hold references to the Src or
 * Dst member. accept validates Form() and, on a problem, uses ControlOf to focus the control
 * concerned, reports the problem and keeps the dialog open.
 */
#include "ui/EditFilter.h"

#include <QButtonGroup>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QIcon>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QStackedWidget>
#include <QTabWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include "ui/IPEdit.h"
#include "ui/ModalCtrl.h"

namespace ui {

namespace {

using selection::TFormControl;

// The port pages, in the order of the port kinds they follow.
enum TPortPage { ppSingle = 0, ppRange = 1, ppList = 2, ppEmpty = 3 };

// Returns the same pointer it was given, so a widget can be created, named and assigned in one
// expression.
template <typename T>
T* Named(T* widget, const QString& name) {
  widget->setObjectName(name);
  return widget;
}

// Joins the three parts into an object name: "rb", "Src", "IpAny" gives "rbSrcIpAny", and an empty
// role with "ts" and "Dst" gives "tsDst".
QString Name(const char* prefix, const char* side, const char* role) {
  return QStringLiteral("%1%2%3").arg(QLatin1String(prefix), QLatin1String(side), QLatin1String(role));
}

// The design's address edits are 120 wide; here the four IPv4 fields need the control's own width
// and an IPv6 edit room for a full address.
constexpr int kIPv4EditWidth = 150;
constexpr int kIPv6EditWidth = 250;

}  // namespace

// The build calls must come before SetForm, because SetForm uses scopes_, cmbProtocol and both
// endpoint structs. The default error and input seams are set here, and a test may replace them
// after construction.
TfmEditFilter::TfmEditFilter(QWidget* owner, const QStringList& groupNames) : QDialog(owner) {
  setObjectName(QStringLiteral("fmEditFilter"));
  setWindowTitle(tr("Filter Settings"));
  // Shows the message in a modal critical box parented to the dialog.
  ReportError = [this](const QString& message) { QMessageBox::critical(this, tr("Linkwarp"), message); };
  // A cancelled box gives nullopt, so callers can tell a cancel from an empty entry.
  AskText = [this](const QString& caption, const QString& prompt) -> std::optional<QString> {
    bool ok = false;
    const QString text = QInputDialog::getText(this, caption, prompt, QLineEdit::Normal, QString(), &ok);
    if (!ok) return std::nullopt;
    return text;
  };

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(8, 8, 8, 8);
  Pages = Named(new QTabWidget, QStringLiteral("Pages"));
  tsGeneral = BuildGeneral();
  Pages->addTab(tsGeneral, tr("General"));
  // Src and Dst are filled in place. The lambdas connected in BuildEndpoint keep references to
  // them, which stay valid because both are members of this dialog.
  BuildEndpoint(Src, "Src", false, groupNames);
  Pages->addTab(Src.Page, tr("Source"));
  BuildEndpoint(Dst, "Dst", true, groupNames);
  Pages->addTab(Dst.Page, tr("Destination"));
  layout->addWidget(Pages, 1);
  mcOKCancel = new TModalCtrlFrame(this);
  layout->addWidget(mcOKCancel, 0, Qt::AlignRight);

  // A protocol change can enable or disable the address and port groups and swap IPv4 and IPv6
  // edits, so all three updates run. Form() inside them already sees the new combo index.
  connect(cmbProtocol, &QComboBox::currentIndexChanged, this, [this] {
    UpdateEnabling();
    UpdateAddressVisibility(Src);
    UpdateAddressVisibility(Dst);
  });
  // Loading an empty form puts every control into a defined state before the dialog is shown.
  SetForm(selection::TFilterForm{});
  // The dialog is fixed at its layout's size hint, raised to at least 480 by 420.
  setFixedSize(sizeHint().expandedTo(QSize(480, 420)));
}

QWidget* TfmEditFilter::BuildGeneral() {
  auto* page = Named(new QWidget, QStringLiteral("tsGeneral"));
  auto* layout = new QVBoxLayout(page);

  auto* intro = new QHBoxLayout;
  auto* image = new QLabel;
  image->setPixmap(QIcon(QStringLiteral(":/icons/funnel.svg")).pixmap(32, 32));
  image->setAlignment(Qt::AlignTop);
  auto* text = new QLabel(tr("Filter allows you to limit simulation to specific protocols, networks or addresses."));
  text->setWordWrap(true);
  intro->addWidget(image);
  intro->addWidget(text, 1);
  layout->addLayout(intro);

  rgFilterScope = Named(new QGroupBox(tr("Apply simulation to")), QStringLiteral("rgFilterScope"));
  auto* scopes = new QVBoxLayout(rgFilterScope);
  scopes_ = new QButtonGroup(this);
  // Each scope button's id is its index in kFilterScopeTexts. That makes checkedId() the scope
  // value that SetForm and Form exchange.
  for (std::size_t i = 0; i < selection::kFilterScopeTexts.size(); ++i) {
    auto* button = new QRadioButton(tr(selection::kFilterScopeTexts[i].data()));
    scopes_->addButton(button, static_cast<int>(i));
    scopes->addWidget(button);
  }
  layout->addWidget(rgFilterScope);

  gbProtocol = Named(new QGroupBox, QStringLiteral("gbProtocol"));
  auto* grid = new QGridLayout(gbProtocol);
  auto* protocolLabel = new QLabel(tr("Protocol"));
  cmbProtocol = Named(new QComboBox, QStringLiteral("cmbProtocol"));
  cmbProtocol->setMaxVisibleItems(20);
  // Combo rows follow kProtocolItemCodes. Form turns a row index into a code through that table,
  // and SetForm turns a code back into a row through ProtocolItemOfCode.
  for (std::uint8_t code : selection::kProtocolItemCodes)
    cmbProtocol->addItem(tr(selection::kFilterProtocolTexts[code].data()));
  protocolLabel->setBuddy(cmbProtocol);
  auto* vidLabel = new QLabel(tr("VLAN ID"));
  udVID = Named(new QSpinBox, QStringLiteral("udVID"));
  // The VLAN id spans 0 to 4095. Without group separators, 4095 is not shown as "4,095".
  udVID->setRange(0, 4095);
  udVID->setGroupSeparatorShown(false);
  vidLabel->setBuddy(udVID);
  grid->addWidget(protocolLabel, 0, 0);
  grid->addWidget(vidLabel, 0, 1);
  grid->addWidget(cmbProtocol, 1, 0);
  grid->addWidget(udVID, 1, 1);
  grid->setColumnStretch(0, 2);
  grid->setColumnStretch(1, 1);
  layout->addWidget(gbProtocol);
  layout->addStretch(1);
  return page;
}

void TfmEditFilter::BuildEndpoint(TEndpointControls& c, const char* side, bool destination,
                                  const QStringList& groupNames) {
  c.Page = Named(new QWidget, Name("ts", side, ""));
  auto* layout = new QVBoxLayout(c.Page);

  c.gbAddr = Named(new QGroupBox(destination ? tr("Destination address") : tr("Source address")),
                   Name("gb", side, "Addr"));
  auto* grid = new QGridLayout(c.gbAddr);
  c.AddressKinds = new QButtonGroup(this);
  // Each entry gives the member that receives the button, its name role and its caption. The array
  // index is both the grid row and the index into kAddressButtonKinds for the button id.
  const struct {
    QRadioButton** Button;
    const char* Role;
    const char* Caption;
  } addressButtons[] = {
      {&c.rbLocalHost, "LocalHost", "Local host"},     {&c.rbMacAddr, "MacAddr", "MAC address"},
      {&c.rbIpAddr, "IpAddr", "Single IP address"},    {&c.rbIpRange, "IpRange", "Whole IP range"},
      {&c.rbIpAny, "IpAny", "Any IP address"},         {&c.rbGroup, "Group", "Group"},
  };
  // Every address row is at least one IPv4 edit plus 4 pixels tall, so it keeps its height whether
  // its edits are shown or hidden.
  const int rowHeight = TIPv4Edit().sizeHint().height() + 4;
  for (std::size_t row = 0; row < std::size(addressButtons); ++row) {
    auto* button = Named(new QRadioButton(tr(addressButtons[row].Caption)), Name("rb", side, addressButtons[row].Role));
    *addressButtons[row].Button = button;
    c.AddressKinds->addButton(button, selection::kAddressButtonKinds[row]);
    grid->addWidget(button, static_cast<int>(row), 0);
    grid->setRowMinimumHeight(static_cast<int>(row), rowHeight);
  }

  // The MAC edit and lookup button share column 2 of row 1, beside the "MAC address" button.
  auto* macRow = new QHBoxLayout;
  c.edMac = Named(new QLineEdit, Name("ed", side, "MacAddr"));
  c.edMac->setMaxLength(12);
  c.btMacLookup = Named(new QToolButton, Name("bt", side, "MacLookup"));
  c.btMacLookup->setText(QStringLiteral("..."));
  c.edMac->setFixedWidth(kIPv4EditWidth);
  macRow->addWidget(c.edMac);
  macRow->addWidget(c.btMacLookup);
  macRow->addStretch(1);
  grid->addLayout(macRow, 1, 2);

  // Row 2 (single IP) holds the first edits and row 3 (whole range) the last edits. Each cell
  // holds an IPv4 and an IPv6 edit, and UpdateAddressVisibility decides which of them shows.
  c.lbFrom = new QLabel(tr("From"));
  c.lbTo = new QLabel(tr("To"));
  c.edIPv4First = Named(new TIPv4Edit, Name("ed", side, "IPv4"));
  c.edIPv6First = Named(new TIPv6Edit, Name("ed", side, "IPv6"));
  c.edIPv4Last = Named(new TIPv4Edit, Name("ed", side, "IPv4To"));
  c.edIPv6Last = Named(new TIPv6Edit, Name("ed", side, "IPv6To"));
  c.edIPv4First->setFixedWidth(kIPv4EditWidth);
  c.edIPv4Last->setFixedWidth(kIPv4EditWidth);
  c.edIPv6First->setMinimumWidth(kIPv6EditWidth);
  c.edIPv6Last->setMinimumWidth(kIPv6EditWidth);
  auto* firstRow = new QHBoxLayout;
  firstRow->addWidget(c.edIPv4First);
  firstRow->addWidget(c.edIPv6First);
  firstRow->addStretch(1);
  auto* lastRow = new QHBoxLayout;
  lastRow->addWidget(c.edIPv4Last);
  lastRow->addWidget(c.edIPv6Last);
  lastRow->addStretch(1);
  grid->addWidget(c.lbFrom, 2, 1);
  grid->addLayout(firstRow, 2, 2);
  grid->addWidget(c.lbTo, 3, 1);
  grid->addLayout(lastRow, 3, 2);

  // The group combo sits in row 5, beside the "Group" button, and lists the names given to the
  // constructor.
  c.cmbGroup = Named(new QComboBox, Name("cmb", side, "Group"));
  c.cmbGroup->setMaxVisibleItems(20);
  c.cmbGroup->addItems(groupNames);
  grid->addWidget(c.cmbGroup, 5, 2);
  grid->setColumnStretch(2, 1);
  layout->addWidget(c.gbAddr);

  c.gbPort = Named(new QGroupBox(destination ? tr("Destination port") : tr("Source port")), Name("gb", side, "Port"));
  auto* ports = new QHBoxLayout(c.gbPort);
  auto* kinds = new QVBoxLayout;
  c.PortKinds = new QButtonGroup(this);
  const struct {
    QRadioButton** Button;
    const char* Role;
  } portButtons[] = {{&c.rbPortAny, "PortAny"}, {&c.rbPortSingle, "PortSingle"}, {&c.rbPortRange, "PortRange"},
                     {&c.rbPortList, "PortList"}};
  // Port button ids are their indices 0 to 3, matched against the selection::pk values in
  // UpdatePortPage. Their labels come from kPortKindTexts by the same index.
  for (std::size_t kind = 0; kind < std::size(portButtons); ++kind) {
    auto* button = Named(new QRadioButton(tr(selection::kPortKindTexts[kind].data())), Name("rb", side, portButtons[kind].Role));
    *portButtons[kind].Button = button;
    c.PortKinds->addButton(button, static_cast<int>(kind));
    kinds->addWidget(button);
  }
  kinds->addStretch(1);
  ports->addLayout(kinds);

  c.nbPort = Named(new QStackedWidget, Name("nb", side, "Port"));
  auto* single = Named(new QWidget, QStringLiteral("SINGLE"));
  auto* singleLayout = new QVBoxLayout(single);
  singleLayout->setContentsMargins(0, 0, 0, 0);
  c.edPortSingle = Named(new QLineEdit, Name("ed", side, "PortSingle"));
  c.edPortSingle->setMaximumWidth(100);
  singleLayout->addWidget(c.edPortSingle);
  singleLayout->addStretch(1);

  auto* range = Named(new QWidget, QStringLiteral("RANGE"));
  auto* rangeLayout = new QGridLayout(range);
  rangeLayout->setContentsMargins(0, 0, 0, 0);
  c.lePortFrom = Named(new QLineEdit, Name("le", side, "PortFrom"));
  c.lePortTo = Named(new QLineEdit, Name("le", side, "PortTo"));
  auto* fromLabel = new QLabel(tr("From"));
  fromLabel->setBuddy(c.lePortFrom);
  auto* toLabel = new QLabel(tr("To"));
  toLabel->setBuddy(c.lePortTo);
  rangeLayout->addWidget(fromLabel, 0, 0);
  rangeLayout->addWidget(c.lePortFrom, 0, 1);
  rangeLayout->addWidget(toLabel, 1, 0);
  rangeLayout->addWidget(c.lePortTo, 1, 1);
  rangeLayout->setColumnStretch(2, 1);
  rangeLayout->setRowStretch(2, 1);
  c.lePortFrom->setMaximumWidth(100);
  c.lePortTo->setMaximumWidth(100);

  auto* list = Named(new QWidget, QStringLiteral("LIST"));
  auto* listLayout = new QHBoxLayout(list);
  listLayout->setContentsMargins(0, 0, 0, 0);
  c.lbPortList = Named(new QListWidget, Name("lb", side, "PortList"));
  c.lbPortList->setSelectionMode(QAbstractItemView::ExtendedSelection);
  auto* listButtons = new QVBoxLayout;
  c.btAddPort = Named(new QPushButton(tr("Add")), Name("bt", side, "AddPort"));
  c.btDelPort = Named(new QPushButton(tr("Remove")), Name("bt", side, "DelPort"));
  listButtons->addWidget(c.btAddPort);
  listButtons->addWidget(c.btDelPort);
  listButtons->addStretch(1);
  listLayout->addWidget(c.lbPortList, 1);
  listLayout->addLayout(listButtons);

  // Pages are added in TPortPage order, so setCurrentIndex with a pp value selects the matching
  // page. The fixed height keeps the group box from resizing as pages change.
  c.nbPort->addWidget(single);
  c.nbPort->addWidget(range);
  c.nbPort->addWidget(list);
  c.nbPort->addWidget(Named(new QWidget, QStringLiteral("EMPTY")));
  c.nbPort->setFixedHeight(110);
  ports->addWidget(c.nbPort, 1);
  layout->addWidget(c.gbPort);
  layout->addStretch(1);

  // idClicked fires only on user clicks, not on setChecked from code. For that reason LoadEndpoint
  // calls the two updates itself.
  connect(c.AddressKinds, &QButtonGroup::idClicked, this, [this, &c] { UpdateAddressVisibility(c); });
  // A click passes focus as true, so the edit on the new page takes the focus.
  connect(c.PortKinds, &QButtonGroup::idClicked, this, [this, &c] { UpdatePortPage(c, true); });
  connect(c.btAddPort, &QPushButton::clicked, this, [this, &c] { AddPort(c); });
  // Deleting a QListWidgetItem removes it from its list. With nothing selected, nothing is
  // removed.
  connect(c.btDelPort, &QPushButton::clicked, this, [&c] { qDeleteAll(c.lbPortList->selectedItems()); });
  // Without a LookUpMac seam the button does nothing, and a lookup that returns nullopt leaves the
  // edit untouched. A found address is written as text through HWAddrToText.
  connect(c.btMacLookup, &QToolButton::clicked, this, [this, &c] {
    if (!LookUpMac) return;
    if (const auto found = LookUpMac(this)) c.edMac->setText(QString::fromStdString(selection::HWAddrToText(*found)));
  });
}

// Address groups are enabled for any IPv4 or IPv6 protocol, and port groups only where
// IsPortProtocol holds. Both pages get the same setting. The code is read through Form(), which
// rebuilds the whole form.
void TfmEditFilter::UpdateEnabling() {
  const std::uint8_t code = Form().Protocol;
  const bool ip = selection::IsIPv4Protocol(code) || selection::IsIPv6Protocol(code);
  const bool ports = selection::IsPortProtocol(code);
  for (TEndpointControls* c : {&Src, &Dst}) {
    c->gbAddr->setEnabled(ip);
    c->gbPort->setEnabled(ports);
  }
}

// Shows only what the checked address kind uses. Single IP or range shows the first edits of the
// protocol's family, and only range adds the last edits and the From/To labels. For example, range
// with an IPv4 protocol shows two IPv4 edits and no IPv6 edit. With no kind checked (-1), every
// control here is hidden.
void TfmEditFilter::UpdateAddressVisibility(TEndpointControls& c) {
  const std::uint8_t code = Form().Protocol;
  const bool v4 = selection::IsIPv4Protocol(code);
  const bool v6 = selection::IsIPv6Protocol(code);
  const int kind = c.AddressKinds->checkedId();
  const bool single = kind == selection::akSingleIP;
  const bool range = kind == selection::akIPRange;
  c.edMac->setVisible(kind == selection::akMac);
  c.btMacLookup->setVisible(kind == selection::akMac);
  c.edIPv4First->setVisible((single || range) && v4);
  c.edIPv6First->setVisible((single || range) && v6);
  c.edIPv4Last->setVisible(range && v4);
  c.edIPv6Last->setVisible(range && v6);
  c.lbFrom->setVisible(range);
  c.lbTo->setVisible(range);
  c.cmbGroup->setVisible(kind == selection::akGroup);
}

// Any id other than single, range or list, including -1 when no button is checked, shows the empty
// page. Focus goes to an edit only when asked and only if that edit is enabled. The list page
// takes no focus.
void TfmEditFilter::UpdatePortPage(TEndpointControls& c, bool focus) {
  switch (c.PortKinds->checkedId()) {
    case selection::pkSingle:
      c.nbPort->setCurrentIndex(ppSingle);
      if (focus && c.edPortSingle->isEnabled()) c.edPortSingle->setFocus();
      break;
    case selection::pkRange:
      c.nbPort->setCurrentIndex(ppRange);
      if (focus && c.lePortFrom->isEnabled()) c.lePortFrom->setFocus();
      break;
    case selection::pkList:
      c.nbPort->setCurrentIndex(ppList);
      break;
    default:
      c.nbPort->setCurrentIndex(ppEmpty);
      break;
  }
}

// The text is added exactly as typed once ParsePortText accepts it. Duplicates are not checked.
void TfmEditFilter::AddPort(TEndpointControls& c) {
  const std::optional<QString> text = AskText(tr("Add port"), tr("Enter a port number"));
  // Anything but a port number is dropped without a word, as the box has always done.
  if (text && selection::ParsePortText(text->toStdString())) c.lbPortList->addItem(*text);
}

// loaded_ is set before any widget changes. Setting the combo index can fire the protocol handler,
// whose Form() call falls back on loaded_.
void TfmEditFilter::SetForm(const selection::TFilterForm& form) {
  loaded_ = form;
  // A scope with no button of its id unchecks the current one. An exclusive QButtonGroup will not
  // let its checked button be unchecked, so exclusivity is turned off for that one step.
  if (QAbstractButton* button = scopes_->button(form.Scope)) {
    button->setChecked(true);
  } else if (QAbstractButton* checked = scopes_->checkedButton()) {
    scopes_->setExclusive(false);
    checked->setChecked(false);
    scopes_->setExclusive(true);
  }
  cmbProtocol->setCurrentIndex(selection::ProtocolItemOfCode(form.Protocol));
  udVID->setValue(form.VlanId);
  // Called directly, because setting an index the combo already has emits no change signal.
  UpdateEnabling();
  LoadEndpoint(Src, form.Source);
  LoadEndpoint(Dst, form.Destination);
}

void TfmEditFilter::LoadEndpoint(TEndpointControls& c, const selection::TEndpointForm& form) {
  // Checks the button of the given id, or, if there is none, clears the group the same way SetForm
  // clears the scopes.
  const auto check = [](QButtonGroup* group, int id) {
    if (QAbstractButton* button = group->button(id)) {
      button->setChecked(true);
    } else if (QAbstractButton* checked = group->checkedButton()) {
      group->setExclusive(false);
      checked->setChecked(false);
      group->setExclusive(true);
    }
  };
  check(c.AddressKinds, form.AddressKind);
  // An IPv4 address of 0 leaves the edit empty instead of showing an all-zero address.
  const auto putV4 = [](TIPv4Edit* edit, const selection::TIPAddr& address) {
    if (address.V4Addr == 0)
      edit->Clear();
    else
      edit->SetEditAddr(address);
  };
  putV4(c.edIPv4First, form.V4First);
  putV4(c.edIPv4Last, form.V4Last);
  c.edIPv6First->setText(QString::fromStdString(form.V6First));
  c.edIPv6Last->setText(QString::fromStdString(form.V6Last));
  c.edMac->setText(QString::fromStdString(form.MacText));
  // A group index past the last item selects no group (-1).
  c.cmbGroup->setCurrentIndex(form.GroupIndex < c.cmbGroup->count() ? form.GroupIndex : -1);
  // Visibility must follow the kind just checked, because setChecked from code sends no idClicked.
  UpdateAddressVisibility(c);
  check(c.PortKinds, form.PortKind);
  c.edPortSingle->setText(QString::fromStdString(form.PortSingle));
  c.lePortFrom->setText(QString::fromStdString(form.PortFrom));
  c.lePortTo->setText(QString::fromStdString(form.PortTo));
  c.lbPortList->clear();
  for (const std::string& port : form.PortList) c.lbPortList->addItem(QString::fromStdString(port));
  // Same for the port page. Focus is false so that loading does not move the focus.
  UpdatePortPage(c, false);
}

// checkedId() is -1 when no button is checked, for example when a loaded scope had no button, and
// then the loaded value is kept. A scope of 9 with no button 9 reads back as 9. A combo index of
// -1 keeps the loaded protocol the same way.
selection::TFilterForm TfmEditFilter::Form() const {
  selection::TFilterForm form;
  form.Scope = scopes_->checkedId() >= 0 ? static_cast<std::uint8_t>(scopes_->checkedId()) : loaded_.Scope;
  const int item = cmbProtocol->currentIndex();
  form.Protocol = item >= 0 ? selection::kProtocolItemCodes[static_cast<std::size_t>(item)] : loaded_.Protocol;
  form.VlanId = udVID->value();
  form.Source = ReadEndpoint(Src, loaded_.Source);
  form.Destination = ReadEndpoint(Dst, loaded_.Destination);
  return form;
}

// Every text field is read whatever kind is checked, so values in hidden controls are kept. kept
// supplies only the two kinds when their groups have nothing checked.
selection::TEndpointForm TfmEditFilter::ReadEndpoint(const TEndpointControls& c,
                                                     const selection::TEndpointForm& kept) const {
  selection::TEndpointForm form;
  const int kind = c.AddressKinds->checkedId();
  form.AddressKind = kind >= 0 ? static_cast<std::uint8_t>(kind) : kept.AddressKind;
  form.MacText = c.edMac->text().toStdString();
  form.V4First = c.edIPv4First->EditAddr();
  form.V4Last = c.edIPv4Last->EditAddr();
  form.V6First = c.edIPv6First->text().toStdString();
  form.V6Last = c.edIPv6Last->text().toStdString();
  // The group index is -1 when nothing is selected.
  form.GroupIndex = c.cmbGroup->currentIndex();
  const int portKind = c.PortKinds->checkedId();
  form.PortKind = portKind >= 0 ? static_cast<std::uint8_t>(portKind) : kept.PortKind;
  form.PortSingle = c.edPortSingle->text().toStdString();
  form.PortFrom = c.lePortFrom->text().toStdString();
  form.PortTo = c.lePortTo->text().toStdString();
  for (int i = 0; i < c.lbPortList->count(); ++i) form.PortList.push_back(c.lbPortList->item(i)->text().toStdString());
  return form;
}

// Picks the widget on the page named by problem.Destination. Address problems go to the IPv4 edits
// under an IPv4 protocol and to the IPv6 edits otherwise. A control value outside the switch falls
// back to the page itself.
QWidget* TfmEditFilter::ControlOf(const selection::TFormProblem& problem) const {
  const TEndpointControls& c = problem.Destination ? Dst : Src;
  const bool v4 = selection::IsIPv4Protocol(Form().Protocol);
  switch (problem.Control) {
    case TFormControl::LocalHost: return c.rbLocalHost;
    case TFormControl::MacText: return c.edMac;
    case TFormControl::GroupList: return c.cmbGroup;
    case TFormControl::FirstAddress: return v4 ? static_cast<QWidget*>(c.edIPv4First) : c.edIPv6First;
    case TFormControl::LastAddress: return v4 ? static_cast<QWidget*>(c.edIPv4Last) : c.edIPv6Last;
    case TFormControl::PortSingle: return c.edPortSingle;
    case TFormControl::PortFrom: return c.lePortFrom;
    case TFormControl::PortTo: return c.lePortTo;
    case TFormControl::PortAdd: return c.btAddPort;
  }
  return c.Page;
}

// The tab is switched first, because isVisibleTo only holds for a control on the shown page. A
// hidden or disabled control is not focused, but the message is still shown. Returning without
// QDialog::accept keeps the dialog open.
void TfmEditFilter::accept() {
  if (const auto problem = selection::ValidateFilterForm(Form())) {
    Pages->setCurrentWidget(problem->Destination ? Dst.Page : Src.Page);
    QWidget* control = ControlOf(*problem);
    if (control->isEnabled() && control->isVisibleTo(this)) control->setFocus();
    ReportError(tr(problem->Message.c_str()));
    return;
  }
  QDialog::accept();
}

}  // namespace ui
