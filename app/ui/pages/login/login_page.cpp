/*
 * Builds the sign-in tab's first page as a scrollable, centred column holding the logo, the
 * sign-in and sign-up buttons, the Apple and Google buttons and the QR-code link. The sign buttons
 * and the link push routes on the nearest navigator. Apple and Google go through a WebSignIn whose
 * dependencies read LoginActions::current() at each call, so actions a test sets later still
 * apply. Texts come from retranslate(), which runs once at construction and again on each language
 * change.
 */
#include "ui/pages/login/login_page.h"

#include "common/app_settings.h"
#include "generated/l10n.h"
#include "ui/guarded.h"
#include "ui/pages/login/login_actions.h"
#include "ui/pages/login/login_widgets.h"
#include "ui/pages/login/web_sign_in.h"
#include "ui/style/colors.h"
#include "ui/style/design_scale.h"
#include "ui/style/my_text_style.h"
#include "ui/widgets/cycle_button.h"
#include "ui/widgets/navigator.h"
#include "ui/widgets/toast_host.h"

#include <QEvent>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace veltra {

LoginPage::LoginPage(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("loginPage"));
  setAccessibleName(QStringLiteral("Sign in"));

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* scroll = new QScrollArea(this);
  scroll->setObjectName(QStringLiteral("loginScroll"));
  // The body resizes with the viewport and horizontal scrolling is off, so on short windows the
  // column scrolls only vertically.
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  outer->addWidget(scroll);

  auto* body = new QWidget(scroll);
  body->setObjectName(QStringLiteral("loginBody"));
  auto* column = new QVBoxLayout(body);
  column->setContentsMargins(24, 40, 24, 24);
  column->setSpacing(14);
  column->setAlignment(Qt::AlignHCenter);

  column->addWidget(login::buildLogo(body, 48), 0, Qt::AlignHCenter);
  column->addSpacing(24);

  // Goes through push(), which does nothing when the page sits under no navigator; args is empty
  // for the QR-code route.
  const auto route = [this](const QString& r, const QVariantMap& args = {}) { push(r, args); };
  signIn_ = buildCycleBtn(
      QString(),
      [route] {
        // SignPage reads the "type" argument: "login" here, "reg" for the sign-up button below.
        route(QStringLiteral("/login/sign"), {{"type", "login"}});
      },
      std::nullopt, body);
  signIn_->setObjectName(QStringLiteral("signInButton"));
  signUp_ = buildCycleBtn(
      QString(),
      [route] {
        route(QStringLiteral("/login/sign"), {{"type", "reg"}});
      },
      Colors::qcolor(Colors::textDark), body);
  signUp_->setObjectName(QStringLiteral("signUpButton"));
  or_ = new QLabel(body);
  or_->setObjectName(QStringLiteral("orLabel"));
  or_->setAlignment(Qt::AlignCenter);
  MyTextStyle::regular(Colors::textGrey, 13).apply(or_);

  apple_ = login::buildIconButton(QStringLiteral("appleButton"),
                                  QStringLiteral(":/assets/images/icon_apple@2x.svg"), body);
  google_ = login::buildIconButton(QStringLiteral("googleButton"),
                                   QStringLiteral(":/assets/images/icon_google@2x.svg"), body);
  qrCode_ = login::buildLink(QStringLiteral("qrCodeLink"), body);

  // The four buttons share one width range of 300 to 360 px. The "or" label goes in right after
  // the sign-up button, between the e-mail buttons and the Apple and Google ones.
  for (QPushButton* b : {signIn_, signUp_, apple_, google_}) {
    b->setMinimumWidth(300);
    b->setMaximumWidth(360);
    column->addWidget(b, 0, Qt::AlignHCenter);
    if (b == signUp_) column->addWidget(or_, 0, Qt::AlignHCenter);
  }
  column->addSpacing(DesignScale::hi(100));
  column->addWidget(qrCode_, 0, Qt::AlignHCenter);
  column->addStretch(1);
  scroll->setWidget(body);
  // Runs after setWidget, because makeTransparent reaches the body through the scroll area.
  login::makeTransparent(scroll);
  setTabOrder(signIn_, signUp_);
  setTabOrder(signUp_, apple_);
  setTabOrder(apple_, google_);
  setTabOrder(google_, qrCode_);

  WebSignIn::Deps deps;
  // Gives nullptr when the current actions carry no web-view port function.
  deps.port = [] {
    return LoginActions::current().webViewPort ? LoginActions::current().webViewPort() : nullptr;
  };
  deps.signIn = [](const QString& a, const QString& p, const QString& e, bool google) {
    // When loginGoogleOrApple is empty, the sign-in is dropped without notice.
    if (const auto& f = LoginActions::current().loginGoogleOrApple) f(a, p, e, google);
  };
  deps.config = [] { return oauth::OAuthConfig::fromSettings(AppSettings::current()); };
  deps.dataFolder = [] { return WebSignIn::defaultDataFolder(); };
  deps.dismissLoading = [] { Toast::dismissAllLoading(); };
  // WebSignIn is parented to this page, so it is destroyed with it; webSignIn() hands out this
  // same object.
  webSignIn_ = new WebSignIn(std::move(deps), this);

  connect(apple_, &QPushButton::clicked, this, guarded([this] { webSignIn_->signInWithApple(); }));
  connect(google_, &QPushButton::clicked, this, guarded([this] { webSignIn_->signInWithGoogle(); }));
  // route holds this, and the connection's context is this page, so the captured lambda never
  // outlives the page.
  connect(qrCode_, &QPushButton::clicked, this, guarded([route] { route(QStringLiteral("/login/qrcode")); }));
  retranslate();
}

LoginPage::~LoginPage() = default;

void LoginPage::push(const QString& route, const QVariantMap& args) {
  if (Navigator* nav = Navigator::of(this)) nav->push(route, args);
}

void LoginPage::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::LanguageChange) retranslate();
}

// Every text goes through login::setLabel, so each accessible name follows the new language as
// well.
void LoginPage::retranslate() {
  const S s = S::of();
  login::setLabel(signIn_, s.signIn());
  login::setLabel(signUp_, s.signUp());
  login::setLabel(or_, s.or_());
  login::setLabel(apple_, s.continueWithApple());
  login::setLabel(google_, s.continueWithGoogle());
  login::setLabel(qrCode_, s.qrCodeLogin());
}

}  // namespace veltra
