/*
 * Lists the account's signed-in devices as cards, rebuilt from the user controller's session data
 * at construction, on every changed signal and on a language change. Each card shows an OS icon,
 * the device name, OS and login time, plus either a local-device badge or, for another device with
 * an id, a Kick Out button that asks in a dialog before calling the controller. An empty session
 * list gives an empty state whose Refresh button asks the controller to fetch the sessions again.
 */
#include "ui/pages/account/device_page.h"

#include "common/app_logger.h"
#include "common/global_data.h"
#include "controller/controller_registry.h"
#include "controller/user_controller.h"
#include "generated/l10n.h"
#include "ui/dialog/dialog_host.h"
#include "ui/pages/account/account_styles.h"
#include "ui/style/colors.h"
#include "ui/widgets/navigator.h"

#include <QEvent>
#include <QFrame>
#include <QGridLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace veltra {

// Matching is exact and case-sensitive: "Macos" finds an icon but "macOS" or "windows" gives an
// empty name, as does a missing type, and the card's icon then stays blank.
QString DevicePage::osIcon(const std::optional<std::string>& osType) {
  if (!osType) return {};
  if (*osType == "iOS") return QStringLiteral("apple-filled.svg");
  if (*osType == "Android") return QStringLiteral("android.svg");
  if (*osType == "Macos") return QStringLiteral("os_mac.svg");
  if (*osType == "Windows") return QStringLiteral("os_windows.svg");
  if (*osType == "Linux") return QStringLiteral("os_linux.svg");
  return {};
}

DevicePage::DevicePage(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("devicePage"));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  auto* bar = accountui::appBar(this, &back_, &title_);
  outer->addWidget(bar);
  connect(back_, &QPushButton::clicked, this, [this] {
    if (auto* nav = Navigator::of(this)) nav->pop();
  });

  auto* scroll = new QScrollArea(this);
  scroll->setObjectName(QStringLiteral("deviceScroll"));
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  outer->addWidget(scroll, 1);
  // list_ is the scroll area's widget and the parent of every card, and listLayout_ holds them
  // all, so rebuild can clear and refill it.
  list_ = new QWidget(scroll);
  scroll->setWidget(list_);
  listLayout_ = new QVBoxLayout(list_);
  listLayout_->setContentsMargins(accountui::margin(), accountui::margin(), accountui::margin(),
                                  accountui::margin());
  listLayout_->setSpacing(accountui::spacing());

  // As on the account page, only a controller registered at construction is listened to.
  if (auto* c = controller()) connect(c, &UserController::changed, this, &DevicePage::rebuild);
  rebuild();
}

UserController* DevicePage::controller() const {
  return ControllerRegistry::has<UserController>() ? &ControllerRegistry::find<UserController>() : nullptr;
}

void DevicePage::changeEvent(QEvent* event) {
  // Card texts are translated when they are built, so the whole list is rebuilt rather than
  // relabelled.
  if (event->type() == QEvent::LanguageChange) rebuild();
  QWidget::changeEvent(event);
}

void DevicePage::rebuild() {
  const S s = S::of();
  title_->setText(s.deviceManage());
  title_->setAccessibleName(title_->text());
  // takeAt(0) runs until the layout is empty, removing stretch items as well as widgets; each
  // widget is hidden and detached at once, and deleteLater defers its destruction so one still
  // handling its own signal is not destroyed during it.
  while (QLayoutItem* item = listLayout_->takeAt(0)) {
    if (QWidget* old = item->widget()) {
      old->hide();
      old->setParent(nullptr);
      old->deleteLater();
    }
    delete item;
  }
  UserController* c = controller();
  // The declared type is a value, so the list is a copy and the loop below does not read the
  // controller's own storage.
  const UserSession session = c ? c->userSession() : UserSession{};
  // Which session is this device's is judged against the account data in GlobalData, not the
  // controller's.
  const UserData& account = GlobalData::appData().userData;
  if (session.list.empty()) {
    auto* empty = new QWidget(list_);
    empty->setObjectName(QStringLiteral("deviceEmpty"));
    auto* column = new QVBoxLayout(empty);
    column->addStretch(1);
    auto* image = new QLabel(empty);
    image->setObjectName(QStringLiteral("deviceEmptyImage"));
    image->setPixmap(accountui::icon(QStringLiteral("devices_other.svg"), accountui::emptyImageSize()));
    image->setAlignment(Qt::AlignCenter);
    column->addWidget(image);
    auto* text = accountui::label(empty, QStringLiteral("deviceEmptyText"), accountui::Text::grey);
    text->setText(s.noDevicePleaseRefreshAndTryAgain());
    text->setAccessibleName(text->text());
    text->setAlignment(Qt::AlignCenter);
    text->setWordWrap(true);
    column->addWidget(text);
    auto* refresh = accountui::button(empty, QStringLiteral("deviceRefresh"), accountui::Button::green);
    refresh->setText(s.refresh());
    refresh->setAccessibleName(refresh->text());
    connect(refresh, &QPushButton::clicked, this, [this] {
      if (auto* uc = controller()) uc->getUserSession();
    });
    column->addWidget(refresh, 0, Qt::AlignHCenter);
    // Stretches of 1 above and 2 below place the content a third of the way down: 300 px of spare
    // height puts 100 above and 200 below.
    column->addStretch(2);
    // Stretch 1 lets the empty state take the scroll area's whole height.
    listLayout_->addWidget(empty, 1);
    return;
  }
  int index = 0;
  for (const UserSessionItem& item : session.list) {
    QWidget* card = itemBuilder(item, UserController::isLocalSession(item, account));
    // Cards are named deviceCard0, deviceCard1 and so on, in session list order.
    card->setObjectName(QStringLiteral("deviceCard%1").arg(index++));
    listLayout_->addWidget(card);
  }
  // A trailing stretch keeps the cards at the top when they do not fill the page.
  listLayout_->addStretch(1);
}

QWidget* DevicePage::itemBuilder(const UserSessionItem& item, bool local) {
  const S s = S::of();
  auto* card = new QFrame(list_);
  // QLabel derives from QFrame, so the property selector keeps the card's border and background
  // off the labels inside it.
  card->setProperty("deviceCard", true);
  card->setStyleSheet(QStringLiteral("QFrame[deviceCard=\"true\"] { background: %1; border: 1px solid %2; "
                                     "border-radius: 10px; }")
                          .arg(Colors::css(Colors::white), Colors::css(Colors::cardBorder)));
  auto* grid = new QGridLayout(card);
  grid->setContentsMargins(accountui::margin(), accountui::margin(), accountui::margin(),
                           accountui::margin());

  auto* row = new QHBoxLayout();
  auto* icon = new QLabel(card);
  icon->setObjectName(QStringLiteral("deviceOsIcon"));
  icon->setFixedSize(accountui::iconSize(), accountui::iconSize());
  // With no device on the item the OS type is treated as absent, giving no icon and an empty OS
  // line.
  const std::optional<std::string> osType = item.device ? item.device->osType : std::nullopt;
  const QString iconName = osIcon(osType);
  if (!iconName.isEmpty()) icon->setPixmap(accountui::icon(iconName, accountui::iconSize()));
  icon->setProperty("iconName", iconName);
  row->addWidget(icon, 0, Qt::AlignTop);

  auto* lines = new QVBoxLayout();
  auto text = [](const std::optional<std::string>& v) { return QString::fromStdString(v.value_or("")); };
  auto* name = accountui::label(card, QStringLiteral("deviceName"), accountui::Text::emphasis);
  name->setText(item.device ? text(item.device->deviceName) : QString());
  auto* os = accountui::label(card, QStringLiteral("deviceOsType"), accountui::Text::grey);
  os->setText(text(osType));
  auto* when = accountui::label(card, QStringLiteral("deviceLoginTime"), accountui::Text::grey);
  when->setText(item.getLoginTime());
  for (QLabel* l : {name, os, when}) {
    l->setAccessibleName(l->text());
    l->setTextFormat(Qt::PlainText);
    lines->addWidget(l);
  }
  row->addLayout(lines, 1);

  // Kick Out appears only for a session that is not this device's and whose device has an eid.
  const bool canKick = !local && item.device && item.device->eid;
  if (canKick) {
    auto* kick = accountui::button(card, QStringLiteral("deviceKickOut"), accountui::Button::outlined);
    kick->setText(s.kickOut());
    kick->setAccessibleName(kick->text());
    // The item is captured by value, so the button keeps its own copy of the session after the
    // list it came from is gone.
    connect(kick, &QPushButton::clicked, this, [this, item] { confirmKick(item); });
    row->addWidget(kick, 0, Qt::AlignVCenter);
  }
  if (local) {
    // In the top corner, where other cards have Kick Out: it never covers the texts.
    auto* badge = new QLabel(s.localDevice(), card);
    badge->setObjectName(QStringLiteral("deviceLocalBadge"));
    badge->setAccessibleName(badge->text());
    accountui::styleBadge(badge);
    row->addWidget(badge, 0, Qt::AlignTop);
  }
  grid->addLayout(row, 0, 0);
  return card;
}

void DevicePage::confirmKick(const UserSessionItem& item) {
  QPointer<DevicePage> self(this);
  // Both parameters are values in the coroutine frame, so the session copy and the page pointer
  // outlive this call while the dialog is open.
  [](QPointer<DevicePage> page, UserSessionItem session) -> QCoro::Task<> {
    try {
      const S s = S::of();
      const QString title = s.tips();
      const QString message = s.areYouSureYouWantToKickOutThisDevice();
      const QString okLabel = s.ok();
      const QString cancelLabel = s.cancel();
      auto alert = DialogHost::confirmAlert(title, message, okLabel, cancelLabel);
      const bool ok = co_await std::move(alert);
      // A refusal, or a page destroyed while the dialog was open, ends here without kicking anyone
      // out.
      if (!ok || !page) co_return;
      if (auto* c = page->controller()) c->kickOut(session);
    } catch (...) {
      // Failures from the dialog or the controller are logged with this fixed text and dropped.
      AppLogger::error(QStringLiteral("kick-out confirmation failed"));
    }
  }(self, item);
}

}  // namespace veltra
