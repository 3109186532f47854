/*
 * Builds the home screen and keeps it in step with the node and account controllers, either of
 * which may be missing. The constructor builds the widgets, fills each part once, then connects
 * each controller signal to the refresh for its part. While the first node list is pending,
 * refreshLoading shows either a turning ring or the offline message with Try Again. Which one
 * depends on roundFailed_: failure signals set it, and a retry or any state that is not waiting
 * clears it. Because both overlays sit just under the last row, refreshLoading runs again whenever
 * rows change, the viewport is resized or the language changes.
 */
#include "ui/pages/home/home_page.h"

#include "ui/widgets/elided_label.h"
#include "ui/widgets/progress_ring.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QListView>
#include <QPainter>
#include <QPushButton>
#include <QScrollBar>
#include <QShowEvent>
#include <QSvgRenderer>
#include <QVBoxLayout>

#include <algorithm>

#include "common/app_logger.h"
#include "common/global_data.h"
#include "controller/common_controller.h"
#include "controller/controller_registry.h"
#include "utils/country/country_display.h"
#include "controller/node_controller.h"
#include "controller/user_controller.h"
#include "generated/l10n.h"
#include "ui/dialog/dialog_host.h"
#include "ui/guarded.h"
#include "ui/pages/home/node_list_model.h"
#include "ui/pages/home/node_list_view.h"
#include "ui/pages/home/node_row_delegate.h"
#include "ui/pages/home/traffic_display.h"
#include "ui/pages/home/vpn_status_button.h"
#include "ui/style/colors.h"
#include "ui/style/design_scale.h"
#include "ui/style/focus_ring.h"
#include "ui/style/my_text_style.h"
#include "ui/widgets/cycle_button.h"
#include "ui/widget/tinted_icon.h"
#include "ui/widgets/elided_label.h"

namespace veltra {

HomePage::HomePage(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("homePage"));
  setAccessibleName(QStringLiteral("home"));
  // Each controller is taken only if it is registered. Every later use checks the pointer, and a
  // QPointer turns null if its controller is destroyed.
  if (ControllerRegistry::has<NodeController>()) nodes_ = &ControllerRegistry::find<NodeController>();
  if (ControllerRegistry::has<UserController>()) users_ = &ControllerRegistry::find<UserController>();
  // build must run first, because retranslate and every refresh write into the widgets it creates.
  build();
  retranslate();
  refreshAccount();
  refreshStatus();
  refreshServer();
  refreshTraffic();
  if (nodes_) {
    // Each signal redraws only its own part of the page.
    connect(nodes_, &NodeController::statusChanged, this, guarded([this] { refreshStatus(); }));
    connect(nodes_, &NodeController::selectionChanged, this, guarded([this] { refreshServer(); }));
    connect(nodes_, &NodeController::trafficChanged, this, guarded([this] { refreshTraffic(); }));
    connect(nodes_, &NodeController::nodesChanged, this, guarded([this] { refreshLoading(); }));
    connect(nodes_, &NodeController::nodeListFailed, this, guarded([this] { onFirstRoundFailed(); }));
  }
  if (users_) {
    // Without an account there is no list to ask for: a failed guest sign-in is the round's end.
    connect(users_, &UserController::guestSignInFailed, this, guarded([this] { onFirstRoundFailed(); }));
  }
  refreshLoading();
  // connectAccount sets accountConnected_, so calling it again adds no second connection.
  connectAccount();
}

HomePage::~HomePage() = default;

void HomePage::build() {
  auto* page = new QVBoxLayout(this);
  page->setContentsMargins(0, 0, 0, 0);
  page->setSpacing(0);

  auto* top = new QWidget(this);
  top->setObjectName(QStringLiteral("homeTop"));
  auto* column = new QVBoxLayout(top);
  column->setContentsMargins(20, 18, 20, 14);
  column->setSpacing(0);

  // Account row.
  auto* account = new QHBoxLayout();
  auto* lines = new QVBoxLayout();
  lines->setSpacing(4);
  signInLink_ = new QPushButton(top);
  signInLink_->setObjectName(QStringLiteral("signInLink"));
  signInLink_->setFlat(true);
  signInLink_->setCursor(Qt::PointingHandCursor);
  // The link shows keyboard focus by turning green instead of with a focus box.
  signInLink_->setStyleSheet(QStringLiteral("QPushButton { border: none; padding: 0; text-align: left;"
                                            " color: %1; font-size: 15px; font-weight: 600;"
                                            " text-decoration: underline; } QPushButton:focus { color: %2; }")
                                 .arg(Colors::css(Colors::textDark), Colors::css(Colors::green)) +
                             focus_ring::noBox());
  connect(signInLink_, &QPushButton::clicked, this, guarded([this] { onSignIn(); }));
  emailLine_ = new ElidedLabel(top);
  emailLine_->setObjectName(QStringLiteral("emailLine"));
  MyTextStyle::semiBold(Colors::textDark, 15).apply(emailLine_);
  lines->addWidget(signInLink_, 0, Qt::AlignLeading);
  lines->addWidget(emailLine_);
  auto* expiry = new QHBoxLayout();
  expiry->setSpacing(4);
  expiryCaption_ = new QLabel(top);
  MyTextStyle::regular(Colors::textGrey, 12).apply(expiryCaption_);
  vipIcon_ = new QLabel(top);
  vipIcon_->setObjectName(QStringLiteral("vipIcon"));
  vipIcon_->setFixedSize(16, 16);
  vipIcon_->setPixmap(
      renderSvg(QStringLiteral(":/assets/images/icon_vip@2x.svg"), QSize(16, 16), devicePixelRatioF()));
  expiryValue_ = new QLabel(top);
  expiryValue_->setTextFormat(Qt::PlainText);
  expiryValue_->setObjectName(QStringLiteral("expiryValue"));
  MyTextStyle::regular(Colors::textGrey, 12).apply(expiryValue_);
  expiry->addWidget(expiryCaption_);
  expiry->addWidget(vipIcon_);
  expiry->addWidget(expiryValue_);
  expiry->addStretch(1);
  lines->addLayout(expiry);
  account->addLayout(lines, 1);
  account->addSpacing(12);  // the address never touches the pill
  renewal_ = new QPushButton(top);
  renewal_->setObjectName(QStringLiteral("renewalButton"));
  renewal_->setCursor(Qt::PointingHandCursor);
  // A click does not leave the keyboard's focus frame on the pill; Tab still reaches it.
  renewal_->setFocusPolicy(Qt::TabFocus);
  renewal_->setFixedHeight(30);
  renewal_->setStyleSheet(
      QStringLiteral("QPushButton { background: %1; color: %2; border: none;"
                     " border-radius: 15px; padding: 0 16px; font-size: 13px;"
                     " font-weight: 600; } QPushButton:pressed { background: %3; }")
          .arg(Colors::css(Colors::renewalGold), Colors::css(Colors::renewalGoldText),
               Colors::css(Colors::renewalGoldPressed)) +
      focus_ring::ring(Colors::qcolor(Colors::renewalGold), Colors::qcolor(Colors::goldFocusRing)));
  // Space or Enter on it opens the purchase page: a page change never leaves the focus here.
  renewal_->setProperty("opensPurchasePage", true);
  connect(renewal_, &QPushButton::clicked, this, guarded([this] { onRenewal(); }));
  account->addWidget(renewal_, 0, Qt::AlignTop);
  column->addLayout(account);

  column->addSpacing(DesignScale::hi(56));
  // The button gets a callback rather than the controller. Without a node controller a press does
  // nothing and the button starts disconnected.
  statusButton_ = new VpnStatusButton(
      [this] {
        if (nodes_) nodes_->startOrStop();
      },
      top, nodes_ ? nodes_->vpnStatus() : ClashCoreStatus::disconnected);
  column->addWidget(statusButton_);
  column->addSpacing(DesignScale::hi(32));

  // Server and traffic row.
  auto* serverRow = new QHBoxLayout();
  auto* server = new QVBoxLayout();
  server->setSpacing(4);
  serverCaption_ = new QLabel(top);
  MyTextStyle::regular(Colors::textGrey, 12).apply(serverCaption_);
  serverName_ = new QLabel(top);
  serverName_->setTextFormat(Qt::PlainText);  // an area code that no country has is shown as it came
  serverName_->setObjectName(QStringLiteral("currentServer"));
  MyTextStyle::semiBold(Colors::textDark, 16).apply(serverName_);
  server->addWidget(serverCaption_);
  server->addWidget(serverName_);
  serverRow->addLayout(server, 1);
  traffic_ = new TrafficDisplay(top);
  serverRow->addWidget(traffic_, 0, Qt::AlignTrailing | Qt::AlignVCenter);
  column->addLayout(serverRow);
  page->addWidget(top);

  // Node list panel.
  auto* separator = new QWidget(this);
  separator->setFixedHeight(1);
  separator->setStyleSheet(QStringLiteral("background: %1;").arg(Colors::css(Colors::lightGrey)));
  page->addWidget(separator);
  list_ = new NodeListView(this);
  list_->setObjectName(QStringLiteral("nodeList"));
  list_->setAccessibleName(QStringLiteral("nodes"));
  list_->setFrameShape(QFrame::NoFrame);
  list_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  list_->setUniformItemSizes(false);
  list_->setMouseTracking(true);
  // Taps reach the page through the delegate's signals. The highlighted row comes from the model's
  // SelectedRole, not from the view's selection, so view selection is switched off.
  list_->setSelectionMode(QAbstractItemView::NoSelection);
  list_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  list_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  list_->setStyleSheet(
      QStringLiteral("QListView { background: %1; }").arg(Colors::css(Colors::pageBackground)));
  model_ = new NodeListModel(nodes_, this);
  delegate_ = new NodeRowDelegate(this);
  list_->setModel(model_);
  list_->setItemDelegate(delegate_);
  connect(delegate_, &NodeRowDelegate::rowTapped, this, guarded([this](int row) { onRowTapped(row); }));
  connect(delegate_, &NodeRowDelegate::expandTapped, this, guarded([this](int row) { onExpandTapped(row); }));
  page->addWidget(list_, 1);
  // Until the first node list arrives the list holds only the automatic choice: a turning ring
  // under it says the servers are on their way.
  loading_ = new ProgressRing(list_->viewport(), std::nullopt, 32);
  loading_->setObjectName(QStringLiteral("nodeListLoading"));
  loading_->hide();
  offline_ = new QWidget(list_->viewport());
  offline_->setObjectName(QStringLiteral("nodeListOffline"));
  auto* offlineColumn = new QVBoxLayout(offline_);
  offlineColumn->setContentsMargins(0, 0, 0, 0);
  offlineColumn->setSpacing(14);
  offlineText_ = new QLabel(offline_);
  offlineText_->setObjectName(QStringLiteral("nodeListOfflineText"));
  offlineText_->setWordWrap(true);
  offlineText_->setAlignment(Qt::AlignCenter);
  MyTextStyle::regular(Colors::textGrey, 14).apply(offlineText_);
  tryAgain_ = buildCycleBtn(
      QString(), [this] { onTryAgain(); }, std::nullopt, offline_);
  tryAgain_->setObjectName(QStringLiteral("tryAgainButton"));
  tryAgain_->setMinimumWidth(160);
  offlineColumn->addWidget(offlineText_);
  offlineColumn->addWidget(tryAgain_, 0, Qt::AlignHCenter);
  offline_->hide();
  // The filter catches viewport resizes, so both overlays are centred again for the new width.
  list_->viewport()->installEventFilter(this);
  // Inserted or removed rows move the bottom of the last row, and the overlays hang below it.
  connect(model_, &QAbstractItemModel::modelReset, this, guarded([this] { refreshLoading(); }));
  connect(model_, &QAbstractItemModel::rowsInserted, this, guarded([this] { refreshLoading(); }));
  connect(model_, &QAbstractItemModel::rowsRemoved, this, guarded([this] { refreshLoading(); }));
}

void HomePage::refreshLoading() {
  // Waiting means the first load is still running and no nodes have arrived yet. Only then can
  // either overlay show.
  const bool waiting = nodes_ != nullptr && nodes_->firstLoad() && nodes_->nodeList().empty();
  // Any state that is not waiting clears the failure, so the next wait starts with the ring rather
  // than an old message.
  if (!waiting) roundFailed_ = false;
  if (waiting) {
    const int rows = model_->rowCount();
    // The first free pixel under the last row. If the only row runs from 0 to 47, below is 48, the
    // ring's top is at 64 and the message's top at 72. With no rows it is 0.
    const int below = rows > 0 ? list_->visualRect(model_->index(rows - 1, 0)).bottom() + 1 : 0;
    const QSize size(56, 56);
    // The 56 px ring is centred across the viewport: a 400 px wide viewport puts it at x = 172.
    loading_->setGeometry(QRect(QPoint((list_->viewport()->width() - size.width()) / 2, below + 16), size));
    // A 24 px margin on each side, clamped so a narrow viewport never gives a negative width.
    const int width = std::max(0, list_->viewport()->width() - 48);
    // The height comes from heightForWidth, so the wrapped message and the button fit at this
    // width.
    offline_->setGeometry(QRect(QPoint(24, below + 24), QSize(width, offline_->heightForWidth(width))));
  }
  // While waiting, exactly one of the two shows, chosen by roundFailed_. When not waiting, neither
  // shows.
  loading_->setVisible(waiting && !roundFailed_);
  offline_->setVisible(waiting && roundFailed_);
}

void HomePage::onFirstRoundFailed() {
  roundFailed_ = true;
  refreshLoading();
}

void HomePage::onTryAgain() {
  // The ring comes back at once while the retry is under way. A failure signal turns it back into
  // the message.
  roundFailed_ = false;
  refreshLoading();
  // Without an account the guest sign-in comes first; its success asks for the list.
  if (users_ && !GlobalData::appData().isSignedIn()) {
    users_->retryGuestSignIn();
  } else if (nodes_) {
    nodes_->getData();
  }
}

bool HomePage::eventFilter(QObject* watched, QEvent* event) {
  // Only resizes of the list's viewport matter here. Every event still goes on to the base class,
  // so nothing is filtered out.
  if (watched == list_->viewport() && event->type() == QEvent::Resize)
    guardedCall([this] { refreshLoading(); });
  return QWidget::eventFilter(watched, event);
}

void HomePage::paintEvent(QPaintEvent* event) {
  QPainter p(this);
  // The whole page is filled first, so the area below the picture has the page colour.
  p.fillRect(rect(), Colors::qcolor(Colors::pageBackground));
  // The top background, centred and not repeated.
  if (background_ == nullptr)
    background_ = new QSvgRenderer(QStringLiteral(":/assets/images/bg_top.svg"), this);
  if (background_->isValid()) {
    const QSize native = background_->defaultSize();
    // The picture is scaled to the page width and keeps its aspect: a native 375×200 on a 450 px
    // page gives a scale of 1.2 and a height of 240. A zero native width keeps a scale of 1.
    const double scale = native.width() > 0 ? static_cast<double>(width()) / native.width() : 1.0;
    const QSizeF size(width(), native.height() * scale);
    background_->render(&p, QRectF(QPointF(0, 0), size));
  }
  QWidget::paintEvent(event);
}

void HomePage::retranslate() {
  const S s = S::of();
  signInLink_->setText(s.signInSignUp());
  signInLink_->setAccessibleName(s.signInSignUp());
  // The caption carries its own ": ", so expiryText is just caption plus value.
  expiryCaption_->setText(s.expireTime() + QStringLiteral(": "));
  renewal_->setText(s.renewal());
  renewal_->setAccessibleName(s.renewal());
  offlineText_->setText(s.serverListUnreachable());
  tryAgain_->setText(s.tryAgain());
  tryAgain_->setAccessibleName(s.tryAgain());
  serverCaption_->setText(s.currentServer());
  // The account and server lines include translated words, so they are rebuilt in the new
  // language.
  refreshAccount();
  refreshServer();
  refreshLoading();  // the message's height follows its text
  list_->viewport()->update();
}

void HomePage::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Shown by the application (the page chosen, the window shown from the tray or at start-up),
  // not restored by the window manager: the keyboard starts on the connect button. Otherwise the
  // window hands it to the first control of its chain, the Renewal pill once signed in, where a
  // Space opens the purchase page.
  if (!event->spontaneous()) guardedCall([this] { focusMainControl(); });
}

void HomePage::focusMainControl() {
  // A dialog over the page keeps the keyboard.
  if (const DialogHost* dialogs = DialogHost::instance(); dialogs != nullptr && dialogs->openCount() > 0)
    return;
  // OtherFocusReason marks this as a move made by the program, not a Tab or a click.
  statusButton_->setFocus(Qt::OtherFocusReason);
}

void HomePage::changeEvent(QEvent* event) {
  if (event->type() == QEvent::LanguageChange) retranslate();
  QWidget::changeEvent(event);
}

void HomePage::connectAccount() {
  // Without an account controller there is nothing to connect. The flag keeps the connection to
  // one.
  if (accountConnected_ || !users_) return;
  accountConnected_ = true;
  connect(users_, &UserController::changed, this, guarded([this] {
            refreshAccount();
            // The lock marks follow the account's level.
            list_->viewport()->update();
          }));
}

void HomePage::refreshAccount() {
  // Without an account controller (a bare page in tests) the saved account is shown signed out.
  const UserData& user = users_ ? users_->userData() : GlobalData::appData().userData;
  // The page counts as signed in only when a controller exists and reports a login.
  const bool signedIn = users_ && users_->isLogin();
  // The log says what the window shows, for a reader of the log and for tests that drive it.
  if (shownSignedIn_ != signedIn) {
    // shownSignedIn_ starts empty, so the first refresh always logs. After that, only a change
    // between the two lines is logged.
    shownSignedIn_ = signedIn;
    AppLogger::ui(signedIn ? QStringLiteral("Home: the account line shows the signed-in account")
                           : QStringLiteral("Home: the account line shows the sign-in link"));
  }
  signInLink_->setVisible(!signedIn);
  emailLine_->setVisible(signedIn);
  if (signedIn) {
    // The email part is set only when signed in. When signed out, the hidden email line keeps its
    // old text.
    emailLine_->setParts(S::of().email() + QStringLiteral(": "),
                         QString::fromStdString(user.email.value_or(std::string())));
  }
  // The expiry is refreshed whether or not the account is signed in.
  expiryValue_->setText(user.getExpireTime());
}

QString HomePage::accountLineText() const {
  // isVisibleTo(this) judges the link relative to the page, so the answer is right even while the
  // page itself is hidden.
  return signInLink_->isVisibleTo(this) ? signInLink_->text() : emailLine_->accessibleName();
}

QString HomePage::expiryText() const { return expiryCaption_->text() + expiryValue_->text(); }

QString HomePage::currentServerName(const std::optional<std::string>& area) {
  // The automatic choice is never looked up as a country. Any other area unknown in the current
  // language gives an empty name.
  if (isAutoArea(area)) return S::of().autoSelect();
  return resolveCountryName(area, currentLanguageCode()).value_or(QString());
}

void HomePage::refreshServer() {
  // With no controller, or nothing selected, the line shows the automatic choice.
  if (!nodes_ || !nodes_->selectNode()) {
    serverName_->setText(S::of().autoSelect());
    return;
  }
  serverName_->setText(currentServerName(nodes_->selectNode()->area));
  serverName_->setAccessibleName(serverName_->text());
}

QString HomePage::currentServerText() const { return serverName_->text(); }

void HomePage::refreshStatus() {
  statusButton_->setStatus(nodes_ ? nodes_->vpnStatus() : ClashCoreStatus::disconnected);
}

void HomePage::refreshTraffic() { traffic_->setTraffic(nodes_ ? nodes_->traffic() : Traffic::zero()); }

void HomePage::onSignIn() {
  if (!ControllerRegistry::has<CommonController>()) return;
  // Signed in meanwhile: the account page instead of the sign-in page.
  const bool signedIn = users_ && users_->isLogin();
  // The target page is chosen at click time, because the account may have signed in since the link
  // was drawn.
  ControllerRegistry::find<CommonController>().toPage(signedIn ? QStringLiteral("account")
                                                               : QStringLiteral("login"));
}

void HomePage::onRenewal() {
  if (users_) users_->toRecharge();
}

void HomePage::onRowTapped(int row) {
  if (!nodes_) return;
  // A header row also resolves to a node, the section's header node, so tapping a header selects
  // that node.
  if (VpnNodePtr node = model_->nodeAt(row)) nodes_->selectVpnNode(node);
}

void HomePage::onExpandTapped(int row) {
  if (!nodes_) return;
  const NodeListModel::Row* r = model_->rowAt(row);
  const VpnNodeSection* section = model_->sectionAt(row);
  // Rows beyond the current list or its sections are ignored.
  if (r == nullptr || section == nullptr) return;
  // This only asks the controller to flip the section. The model changes its rows when the
  // controller reports the change through sectionExpandChanged.
  nodes_->setSectionExpanded(static_cast<std::size_t>(r->section), !section->expand);
}

}  // namespace veltra
