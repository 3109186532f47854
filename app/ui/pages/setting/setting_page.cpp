/*
 * Builds the settings list inside a vertically scrolling area and keeps its rows in step with the
 * controllers. The rows carry their own tap actions and translated texts. The page keeps pointers
 * to the rows whose shown state comes from outside and fills them through the refresh methods.
 * Those refreshes run once at construction, then on the common, node and setting controllers'
 * change signals, on a language change (service and about texts) and on each show (proxy port).
 * The proxy port goes back to the setting controller through commitProxyPort.
 */
#include "ui/pages/setting/setting_page.h"

#include <QEvent>
#include <QLineEdit>
#include <QRegularExpression>
#include <QRegularExpressionValidator>
#include <QScrollBar>
#include <QVBoxLayout>

#include "common/app_logger.h"
#include "common/global_data.h"
#include "common/operation.h"
#include "controller/common_controller.h"
#include "controller/controller_registry.h"
#include "controller/node_controller.h"
#include "controller/setting_controller.h"
#include "controller/user_controller.h"
#include "generated/l10n.h"
#include "ui/guarded.h"
#include "ui/pages/setting/setting_items.h"
#include "ui/style/colors.h"
#include "ui/style/design_scale.h"
#include "ui/style/my_text_style.h"
#include "ui/widgets/cycle_button.h"
#include "ui/widgets/navigator.h"

namespace veltra {

namespace {

// Looks up the navigator that holds `from`; if the page is not inside one, the tap does nothing.
void pushRoute(QWidget* from, const QString& route) {
  if (Navigator* navigator = Navigator::of(from)) {
    navigator->push(route);
  }
}

}  // namespace

SettingPage::SettingPage(QWidget* parent)
    : QWidget(parent), settings_(&ControllerRegistry::find<SettingController>()) {
  setObjectName(QStringLiteral("settingPage"));
  setAccessibleName(QStringLiteral("Settings"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  scroll_ = new QScrollArea(this);
  scroll_->setObjectName(QStringLiteral("settingScroll"));
  scroll_->setWidgetResizable(true);
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  auto* list = new QWidget(scroll_);
  list->setObjectName(QStringLiteral("settingList"));
  // buildList creates every row before setWidget, so all the row members the refreshes below touch
  // are set by then.
  buildList(list);
  scroll_->setWidget(list);
  layout->addWidget(scroll_);

  // The common and node controllers are optional here. Without them the switch refresh is skipped
  // and the protocol falls back to the saved app data.
  if (CommonController* common = registeredController<CommonController>()) {
    connect(common, &CommonController::changed, this, guarded([this] { refreshSwitches(); }));
  }
  if (NodeController* node = registeredController<NodeController>()) {
    // Any node change re-reads both the protocol row and the port field.
    connect(node, &NodeController::changed, this, guarded([this] {
              refreshProtocol();
              refreshProxyPort();
            }));
  }
  connect(settings_, &SettingController::serviceChanged, this, guarded([this] { refreshService(); }));

  // The signals report only later changes, so each row is filled once here. refreshAbout has no
  // signal; after this it runs only on a language change.
  refreshSwitches();
  refreshService();
  refreshProtocol();
  refreshAbout();
  refreshProxyPort();
  // The first availability check; later ones follow each installer run.
  startDetached(settings_->checkService(), QStringLiteral("service check failed"));
}

SettingPage::~SettingPage() = default;

void SettingPage::buildList(QWidget* list) {
  auto* column = new QVBoxLayout(list);
  column->setContentsMargins(0, 0, 0, 16);
  column->setSpacing(0);
  // Top-level entries are collected first so dividers can be placed between them afterwards.
  // Section titles count as entries, so a divider also separates a title from its first item.
  std::vector<QWidget*> rows;
  auto add = [&](QWidget* row) { rows.push_back(row); };

  // Each text is a function the row calls again on a language change, so S::of() picks up the
  // language current at that moment.
  add(new SettingSection([] { return S::of().support(); }, list));
  auto* support = new SettingItem([] { return S::of().getSupport(); },
                                  [] { ControllerRegistry::find<UserController>().toSupport(); }, list);
  support->setObjectName(QStringLiteral("getSupportItem"));
  add(support);
  add(new SettingSection([] { return S::of().language(); }, list));
  auto* language = new SettingItem([] { return S::of().language(); },
                                   [this] { pushRoute(this, QStringLiteral("/language")); }, list);
  language->setObjectName(QStringLiteral("languageItem"));
  add(language);
  add(new SettingSection([] { return S::of().general(); }, list));
  // The toggles start at false, and refreshSwitches sets their real value. A tap flips the
  // controller's state, not the row; the row changes when CommonController::changed arrives and
  // refreshSwitches runs.
  autoConnect_ = new SettingToggleItem([] { return S::of().autoConnect(); }, false,
                                       [] {
                                         CommonController& c = ControllerRegistry::find<CommonController>();
                                         c.setAutoConnect(!c.autoConnect());
                                       },
                                       list);
  autoConnect_->setObjectName(QStringLiteral("autoConnectItem"));
  add(autoConnect_);
  startUp_ = new SettingToggleItem([] { return S::of().runOnSystemStartup(); }, false,
                                   [] {
                                     CommonController& c = ControllerRegistry::find<CommonController>();
                                     c.setStartUp(!c.startUp());
                                   },
                                   list);
  startUp_->setObjectName(QStringLiteral("startUpItem"));
  add(startUp_);
  background_ = new SettingToggleItem([] { return S::of().startInBackground(); }, false,
                                      [] {
                                        CommonController& c = ControllerRegistry::find<CommonController>();
                                        c.setBackground(!c.background());
                                      },
                                      list);
  background_->setObjectName(QStringLiteral("backgroundItem"));
  add(background_);
  add(new SettingSection([] { return S::of().advanced(); }, list));
  // The Advanced title is followed at once by the System service title, so both headings show with
  // a divider between them.
  add(new SettingSection([] { return S::of().systemService(); }, list));
  // A tap starts a repair in the background. The status and action texts come from refreshService,
  // which runs on serviceChanged.
  service_ = new SystemServiceItem(
      [] { return S::of().backgroundService(); },
      [this] { startDetached(settings_->repairService(), QStringLiteral("service repair failed")); }, list);
  add(service_);
  proxyPort_ = new SettingInputItem([] { return S::of().proxyPort(); },
                                    [] { return S::of().otherDevicesConnectToTheCurrentDevicesProxyPort(); },
                                    [] { return S::of().enterProxyPort(); }, list);
  proxyPort_->setObjectName(QStringLiteral("proxyPortItem"));
  // Typing and pasting take ASCII digits only; the range is checked when the port is committed.
  proxyPort_->field()->setMaxLength(5);
  proxyPort_->field()->setValidator(
      new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]{0,5}")), proxyPort_->field()));
  // Enter or leaving the field commits; commitProxyPort then shows whatever text the controller
  // returns.
  connect(proxyPort_, &SettingInputItem::commitRequested, this, guarded([this] { commitProxyPort(); }));
  add(proxyPort_);
  // The value text (the protocol title) is set by refreshProtocol and is hidden while empty.
  protocol_ = new SettingDetailItem(
      [] { return S::of().protocol(); },
      [] { return S::of().autoProtocolContinuouslyChoosesTheFastestAndMostStableOption(); },
      [this] { pushRoute(this, QStringLiteral("/protocol")); }, list);
  protocol_->setObjectName(QStringLiteral("protocolItem"));
  add(protocol_);
  // Split tunnelling shows only its title and description; no value text is ever set on it.
  auto* bypasser =
      new SettingDetailItem([] { return S::of().bypasser(); },
                            [] { return S::of().selectWhichAppsWillGoThroughTheVpnConnection(); },
                            [this] { pushRoute(this, QStringLiteral("/bypasser")); }, list);
  bypasser->setObjectName(QStringLiteral("bypasserItem"));
  add(bypasser);

  // The about block.
  auto* about = new QWidget(list);
  about->setObjectName(QStringLiteral("aboutBlock"));
  auto* aboutColumn = new QVBoxLayout(about);
  aboutColumn->setContentsMargins(16, 14, 16, 8);
  aboutColumn->setSpacing(8);
  // The heading text is set in refreshAbout, so it follows language changes.
  aboutHeading_ = new QLabel(about);
  aboutHeading_->setObjectName(QStringLiteral("aboutHeading"));
  MyTextStyle::semiBold(Colors::textGrey, DesignScale::font(26)).apply(aboutHeading_);
  aboutColumn->addWidget(aboutHeading_);
  auto* icon = new QLabel(about);
  icon->setObjectName(QStringLiteral("appIcon"));
  icon->setAccessibleName(QStringLiteral("Veltra"));
  icon->setPixmap(settingImage(QStringLiteral("app_icon.png"), QSize(56, 56), icon));
  icon->setAlignment(Qt::AlignCenter);
  aboutColumn->addWidget(icon);
  // The product name is a fixed string and is not translated.
  auto* name = new QLabel(QStringLiteral("Veltra"), about);
  name->setObjectName(QStringLiteral("productName"));
  name->setAlignment(Qt::AlignCenter);
  MyTextStyle::semiBold(Colors::textDark, DesignScale::font(32)).apply(name);
  aboutColumn->addWidget(name);
  // The version text is set in refreshAbout from the stored device data.
  version_ = new QLabel(about);
  version_->setObjectName(QStringLiteral("versionLine"));
  version_->setAlignment(Qt::AlignCenter);
  MyTextStyle::regular(Colors::textGrey, DesignScale::font(24)).apply(version_);
  aboutColumn->addWidget(version_);
  // A manual check: "It is already the latest version" answers when nothing is newer.
  checkUpdate_ = buildCycleBtn(
      S::of().checkUpdate(), [] { ControllerRegistry::find<UserController>().checkUpdate(true); },
      std::nullopt, about);
  checkUpdate_->setObjectName(QStringLiteral("checkUpdateButton"));
  aboutColumn->addWidget(checkUpdate_, 0, Qt::AlignHCenter);
  add(about);

  // A divider goes only between two consecutive entries: three entries give entry, divider, entry,
  // divider, entry. Nothing is added after the about block, which is last.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    column->addWidget(rows[i]);
    if (i + 1 < rows.size()) {
      column->addWidget(new SettingDivider(list));
    }
  }
  // The stretch keeps the entries at the top when the list is shorter than the viewport.
  column->addStretch(1);
}

void SettingPage::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // The rows retranslate themselves. This page re-sets only the texts it builds outside them: the
  // service status and action from the controller, and the about block.
  if (event->type() == QEvent::LanguageChange) {
    guardedCall([this] {
      refreshService();
      refreshAbout();
    });
  }
}

void SettingPage::refreshSwitches() {
  CommonController* common = registeredController<CommonController>();
  // Without a CommonController the three toggles keep their current value, false if no refresh has
  // ever set them.
  if (common == nullptr) {
    return;
  }
  autoConnect_->setValue(common->autoConnect());
  startUp_->setValue(common->startUp());
  background_->setValue(common->background());
}

void SettingPage::refreshService() {
  service_->setTexts(settings_->serviceStatusText(), settings_->serviceActionText());
}

void SettingPage::refreshProtocol() {
  NodeController* node = registeredController<NodeController>();
  // Without a NodeController the protocol is read from the saved app data instead.
  const Json& protocol = node != nullptr ? node->protocol() : GlobalData::appData().protocol;
  QString title;
  // Only an object with a string "title" gives a value. {"title":"Auto"} shows "Auto", while
  // {"title":3}, an array or null leave the title empty, which hides the value.
  if (protocol.is_object()) {
    const auto it = protocol.find("title");
    if (it != protocol.end() && it->is_string()) {
      title = QString::fromStdString(it->get<std::string>());
    }
  }
  protocol_->setValueText(title);
}

void SettingPage::refreshAbout() {
  aboutHeading_->setText(S::of().aboutUs());
  const UserDevice& device = GlobalData::appData().userDevice;
  version_->setText(
      QStringLiteral("V ") + QString::fromStdString(device.appVersionName.value_or(std::string())) +
      QStringLiteral(".") + (device.appVersionCode ? QString::number(*device.appVersionCode) : QString()));
  checkUpdate_->setText(S::of().checkUpdate());
  // The accessible name follows the translated button text.
  checkUpdate_->setAccessibleName(checkUpdate_->text());
}

void SettingPage::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // A connect may have stored the port in its plain form ("08080" as "8080") meanwhile.
  guardedCall([this] { refreshProxyPort(); });
}

void SettingPage::refreshProxyPort() {
  QLineEdit* field = proxyPort_->field();
  // Not while the user edits it (a context menu may hold the focus meanwhile).
  if (!field->hasFocus() && !field->isModified()) {
    field->setText(settings_->proxyPort());
  }
}

void SettingPage::commitProxyPort() {
  QLineEdit* field = proxyPort_->field();
  // The field shows the controller's answer for the typed text, not the typed text itself.
  field->setText(settings_->commitProxyPort(field->text()));
}

}  // namespace veltra
