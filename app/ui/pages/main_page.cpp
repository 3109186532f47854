/*
 * Builds the main window's content: a title bar with minimize and close buttons, a sidebar strip
 * and a stack of top-level pages. Pages are created lazily by buildPage, which swaps a placeholder
 * slot for the real page once; showPage and page both go through it. The sidebar reports taps to
 * onEntryTapped, which maps them to page keys and asks the common controller to switch. The
 * controller's pageRequested then drives showPage, and its changed signal and the user
 * controller's keep the sidebar's selection and badge in step. Deps supplies each outside query
 * and action, and the constructor fills any that are empty with defaults.
 */
#include "ui/pages/main_page.h"

#include "bean/events.h"
#include "common/app_logger.h"
#include "common/global_data.h"
#include "controller/common_controller.h"
#include "controller/controller_registry.h"
#include "controller/user_controller.h"
#include "generated/l10n.h"
#include "ui/app_main.h"
#include "ui/guarded.h"
#include "ui/pages/page_table.h"
#include "ui/ports/ports.h"
#include "ui/ports/window_frame.h"
#include "ui/style/colors.h"
#include "ui/style/design_scale.h"
#include "ui/widget/tinted_icon.h"
#include "ui/widgets/toast_host.h"
#include "ui/style/focus_ring.h"

#include <QApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace veltra {

namespace {

// Null when no WindowFrame port is installed. Every caller checks for it, so the window actions
// then do nothing.
WindowFrame* frame() { return Ports::has<WindowFrame>() ? &Ports::get<WindowFrame>() : nullptr; }

QToolButton* windowButton(QWidget* parent, const QString& name, const QString& icon) {
  auto* b = new QToolButton(parent);
  b->setObjectName(name);
  b->setAutoRaise(true);
  b->setCursor(Qt::PointingHandCursor);
  b->setFixedSize(32, 32);
  // The window's own buttons take no focus: the focus a page hands on never sits on them.
  b->setFocusPolicy(Qt::NoFocus);
  b->setIconSize(QSize(16, 16));
  // The icon is tinted at the parent's device pixel ratio, so it stays sharp on high-density
  // screens.
  b->setIcon(QIcon(tintedIcon(icon, Colors::qcolor(Colors::textDark), 16, parent->devicePixelRatioF())));
  b->setStyleSheet(QStringLiteral("QToolButton { border: none; border-radius: 8px; background: transparent; }"
                                  "QToolButton:hover { background: %1; }")
                       .arg(Colors::css(Colors::iconButtonHover)) +
                   focus_ring::noBox(QStringLiteral("QToolButton")));
  return b;
}

}  // namespace

void PageArea::mousePressEvent(QMouseEvent* event) {
  // Only presses that no control took arrive here.
  GlobalData::eventBus().fire(MenuClose{});
  // Accepting keeps the press from travelling on to the parent widgets.
  event->accept();
}

TitleBar::TitleBar(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("titleBar"));
  setAccessibleName(QStringLiteral("Title bar"));
}

void TitleBar::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) {
    // Only a left press starts a window drag through the frame, but a press with any button is
    // accepted.
    guardedCall([] {
      if (auto* f = frame()) f->startDrag();
    });
  }
  event->accept();
}

void TitleBar::mouseDoubleClickEvent(QMouseEvent* event) {
  // A double click with any button toggles maximize.
  guardedCall([] {
    if (auto* f = frame()) f->toggleMaximize();
  });
  event->accept();
}

void TitleBar::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), Colors::qcolor(Colors::pageBackground));
}

WindowButtons::WindowButtons(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("windowButtons"));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 8, 0);
  row->setSpacing(4);
  auto* minimize = windowButton(this, QStringLiteral("minimizeButton"),
                                QStringLiteral(":/assets/images/window_minimize.svg"));
  auto* close =
      windowButton(this, QStringLiteral("closeButton"), QStringLiteral(":/assets/images/window_close.svg"));
  row->addWidget(minimize);
  row->addWidget(close);
  QObject::connect(minimize, &QToolButton::clicked, this, guarded([] {
                     if (auto* f = frame()) f->minimize();
                   }));
  // Close calls closeToTray, not the frame's own close.
  QObject::connect(close, &QToolButton::clicked, this, guarded([] { closeToTray(); }));
  retranslate();
}

void WindowButtons::changeEvent(QEvent* event) {
  // retranslate runs before the base handler.
  if (event->type() == QEvent::LanguageChange) retranslate();
  QWidget::changeEvent(event);
}

void WindowButtons::retranslate() {
  if (auto* b = findChild<QToolButton*>(QStringLiteral("minimizeButton")))
    b->setAccessibleName(QStringLiteral("Minimize"));
  if (auto* b = findChild<QToolButton*>(QStringLiteral("closeButton"))) b->setAccessibleName(S::of().close());
}

MainPage::MainPage(Deps deps, QWidget* parent) : QWidget(parent), deps_(std::move(deps)) {
  setObjectName(QStringLiteral("mainPage"));
  // The account controller answers the sidebar's two questions and runs the start checks.
  if (!deps_.isLogin) {
    deps_.isLogin = [] {
      return ControllerRegistry::has<UserController>() &&
             ControllerRegistry::find<UserController>().isLogin();
    };
  }
  if (!deps_.hasNewMsg) {
    deps_.hasNewMsg = [] {
      return ControllerRegistry::has<UserController>() &&
             ControllerRegistry::find<UserController>().hasNewMsg();
    };
  }
  if (!deps_.onStart) {
    deps_.onStart = [] {
      if (!ControllerRegistry::has<UserController>()) return;
      UserController& user = ControllerRegistry::find<UserController>();
      user.checkUpdate(false);
      user.getFreeTime();
    };
  }
  // now is replaceable so the double-press timing of handleBackRequest can be driven without a
  // real clock.
  if (!deps_.now) deps_.now = [] { return std::chrono::steady_clock::now(); };
  if (!deps_.createPage)
    deps_.createPage = [](const QString& key, QWidget* p) { return createTopPage(key, p); };
  if (!deps_.leave) {
    // Leaving is the window's, never the process's: the VPN keeps running behind the tray (or the
    // taskbar when there is no tray), as after the close button.
    deps_.leave = [] {
      if (auto* f = frame()) {
        if (trayReachable()) {
          f->hide();
        } else {
          f->minimize();
        }
      }
    };
  }
  setAutoFillBackground(true);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, Colors::qcolor(Colors::pageBackground));
  setPalette(pal);

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  titleBar_ = new TitleBar(this);
  auto* titleRow = new QHBoxLayout(titleBar_);
  titleRow->setContentsMargins(0, 0, 0, 0);
  titleRow->addStretch(1);
  titleRow->addWidget(new WindowButtons(titleBar_));
  column->addWidget(titleBar_);

  pageArea_ = new PageArea(this);
  pageArea_->setObjectName(QStringLiteral("pageArea"));
  auto* row = new QHBoxLayout(pageArea_);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  auto* strip = new QWidget(pageArea_);
  strip->setObjectName(QStringLiteral("sideBarStrip"));
  row->addWidget(strip);
  pageView_ = new QStackedWidget(pageArea_);
  pageView_->setObjectName(QStringLiteral("pageView"));
  row->addWidget(pageView_, 1);
  column->addWidget(pageArea_, 1);

  // Each page is built when it is first shown and then kept: its state lives as long as the main
  // page. Until then its place holds an empty widget, so start-up builds the shown page only.
  for (const QString& key : topPageKeys()) {
    auto* slot = new QWidget(pageView_);
    // pageKey tells buildPage which page to create for the slot, and the order of topPageKeys
    // fixes each page's index.
    slot->setProperty("pageKey", key);
    pageView_->addWidget(slot);
  }
  auto applySizes = [this, strip] {
    // The title bar is never lower than 32 pixels. Both sizes are applied again whenever the
    // design scale changes.
    titleBar_->setFixedHeight(qMax(32, DesignScale::wi(70)));
    strip->setFixedWidth(DesignScale::wi(200));
  };
  applySizes();
  QObject::connect(static_cast<DesignScaleNotifier*>(DesignScale::notifier()), &DesignScaleNotifier::changed,
                   this, guarded(applySizes));

  double selected = 0;
  CommonController* common =
      ControllerRegistry::has<CommonController>() ? &ControllerRegistry::find<CommonController>() : nullptr;
  if (common != nullptr) {
    selected = common->itemIndex();
  }
  // showPage runs before the sidebar exists, so the starting page is built first. Without a common
  // controller it starts at index 0.
  showPage(common != nullptr ? common->pageIndex() : 0);
  sideBar_ = new SideBarAnimated(
      buildItems(), [this](int i) { onEntryTapped(i); }, selected, pageArea_);
  // The sidebar is raised above its siblings in the page area.
  sideBar_->raise();
  if (common != nullptr) {
    QObject::connect(common, &CommonController::pageRequested, this,
                     guarded([this](int index) { showPage(index); }));
    QObject::connect(common, &CommonController::changed, this, guarded([this, common] {
                       // The selection is moved only when it differs; the items are then rebuilt
                       // so the labels and badge follow.
                       if (sideBar_->selectedPosition() != common->itemIndex()) {
                         sideBar_->setSelectedPosition(common->itemIndex());
                       }
                       refreshSideBar();
                     }));
  }

  if (ControllerRegistry::has<UserController>()) {
    // The badge follows the unread mark.
    QObject::connect(&ControllerRegistry::find<UserController>(), &UserController::changed, this,
                     guarded([this] { refreshSideBar(); }));
  }

  // onStart runs 10 ms after construction from the event loop, not inside the constructor.
  QTimer::singleShot(10, this, guarded([this] {
                       if (deps_.onStart) deps_.onStart();
                     }));
}

MainPage::~MainPage() = default;

QWidget* MainPage::page(const QString& key) {
  const int index = static_cast<int>(topPageKeys().indexOf(key));
  // An unknown key gives null; a known one builds its page first if needed.
  return index < 0 ? nullptr : buildPage(index);
}

QWidget* MainPage::buildPage(int index) {
  QWidget* slot = pageView_->widget(index);
  // An out-of-range index gives null, and an already built page is returned as it is.
  if (slot == nullptr || slot->property("pageBuilt").toBool()) return slot;
  const QString key = slot->property("pageKey").toString();
  QWidget* page = nullptr;
  try {
    // A factory that throws or returns null leaves a plain empty widget in the page's place. The
    // index stays filled, and the page is marked built, so it is not tried again.
    page = deps_.createPage(key, pageView_);
  } catch (const std::exception&) {
    AppLogger::error(QStringLiteral("page ") + key + QStringLiteral(" failed"),
                     describeException(std::current_exception()));
  }
  if (page == nullptr) {
    page = new QWidget(pageView_);
  }
  page->setProperty("pageKey", key);
  page->setProperty("pageBuilt", true);
  // The current index is read before the swap. Example with index 2 shown: the insert moves the
  // slot to 3, and removing it changes the stack's current widget, so index 2 is set again.
  const bool shown = pageView_->currentIndex() == index;
  pageView_->insertWidget(index, page);
  pageView_->removeWidget(slot);
  slot->deleteLater();
  if (shown) pageView_->setCurrentIndex(index);
  return page;
}

void MainPage::showPage(int index) {
  // Out-of-range indexes are ignored.
  if (index < 0 || index >= pageView_->count()) return;
  buildPage(index);
  pageView_->setCurrentIndex(index);
  // The page change hands the focus on to the new page's first control; one that a stray Space
  // or Enter would take to the purchase page gives it to the page instead.
  QWidget* focused = QApplication::focusWidget();
  // Controls mark themselves with the opensPurchasePage property, and only focus inside the page
  // stack is moved.
  if (focused != nullptr && focused->property("opensPurchasePage").toBool() &&
      pageView_->isAncestorOf(focused)) {
    if (QWidget* page = pageView_->currentWidget()) page->setFocus(Qt::OtherFocusReason);
  }
}

std::vector<SideBarItem> MainPage::buildItems() const {
  const S s = S::of();
  const QString dir = QStringLiteral(":/assets/images/sidebar/");
  bool badge = false;
  try {
    // A failing badge query leaves the badge off, and the sidebar is still built.
    badge = deps_.hasNewMsg();
  } catch (const std::exception&) {
    AppLogger::error(QStringLiteral("badge query failed"), describeException(std::current_exception()));
  }
  // The order must match the positions keyForEntry maps: home, account, share, messages, settings.
  // Only the message entry can carry the badge.
  return {
      {dir + "home.svg", dir + "home_outlined.svg", s.home(), false},
      {dir + "account.svg", dir + "account_outlined.svg", s.myAccount(), false},
      {dir + "share.svg", dir + "share_outlined.svg", s.referFriendsEarn(), false},
      {dir + "message.svg", dir + "message_outlined.svg", s.messageCenter(), badge},
      {dir + "settings.svg", dir + "settings_outlined.svg", s.settings(), false},
  };
}

void MainPage::refreshSideBar() { sideBar_->setItems(buildItems()); }

QString MainPage::keyForEntry(int position) const {
  switch (position) {
    case 0:
      return QStringLiteral("home");
    case 1:
      // The account entry opens the login page until the user is signed in. isLogin is asked at
      // each tap.
      return deps_.isLogin() ? QStringLiteral("account") : QStringLiteral("login");
    case 2:
      return QStringLiteral("share");
    case 3:
      return QStringLiteral("msg");
    case 4:
      return QStringLiteral("setting");
    default:
      return {};
  }
}

void MainPage::onEntryTapped(int position) {
  const QString key = keyForEntry(position);
  // An unknown position or a missing common controller makes the tap do nothing.
  if (key.isEmpty() || !ControllerRegistry::has<CommonController>()) {
    return;
  }
  ControllerRegistry::find<CommonController>().toPage(key);
}

void MainPage::handleBackRequest() {
  const auto now = deps_.now();
  // Example: a first press shows the toast; a second press within kBackWindow calls leave.
  // lastBack_ is updated on every press, so a press after the window counts as a first press
  // again.
  const bool twice = lastBack_ && now - *lastBack_ <= kBackWindow;
  lastBack_ = now;
  if (twice) {
    deps_.leave();
  } else {
    Toast::show(QStringLiteral("Press again to exit"));
  }
}

void MainPage::changeEvent(QEvent* event) {
  if (event->type() == QEvent::LanguageChange) {
    // The sidebar items are rebuilt because their labels are read from the translations when they
    // are built.
    guardedCall([this] { refreshSideBar(); });
  }
  QWidget::changeEvent(event);
}

void MainPage::keyPressEvent(QKeyEvent* event) {
  // Escape and the Back key both go to the double-press exit, and any other key goes to the base
  // class.
  if (event->key() == Qt::Key_Escape || event->key() == Qt::Key_Back) {
    guardedCall([this] { handleBackRequest(); });
    event->accept();
    return;
  }
  QWidget::keyPressEvent(event);
}

}  // namespace veltra
