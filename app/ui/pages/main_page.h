#pragma once

// The application's only home: the title bar with its window buttons, the page view of the six
// top-level pages, and the collapsible sidebar over the left edge of the page area.

#include <QPointer>
#include <QStackedWidget>
#include <QWidget>

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

#include "ui/widget/side_bar_animated.h"

namespace veltra {

class CommonController;
class WindowFrame;

// The row under the title bar: a tap that no control inside takes fires MenuClose.
class PageArea : public QWidget {
  Q_OBJECT
 public:
  using QWidget::QWidget;

 protected:
  void mousePressEvent(QMouseEvent* event) override;
};

class TitleBar : public QWidget {
  Q_OBJECT
 public:
  explicit TitleBar(QWidget* parent = nullptr);

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
};

// Minimise, then close (which hides the window; the tray brings it back).
class WindowButtons : public QWidget {
  Q_OBJECT
 public:
  explicit WindowButtons(QWidget* parent = nullptr);

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void retranslate();
};

class MainPage : public QWidget {
  Q_OBJECT

 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  struct Deps {
    // Signed in (My Account opens "account", else "login"). Default: UserController::isLogin.
    std::function<bool()> isLogin;
    // Unread messages (the badge). Default: UserController::hasNewMsg.
    std::function<bool()> hasNewMsg;
    // 10 ms after creation: the quiet update check, then the free-time query. Default:
    // UserController::checkUpdate(false), then getFreeTime.
    std::function<void()> onStart;
    // Two back requests within 2 s: leave the application. Default: the window frame's close.
    std::function<void()> leave;
    Clock now;
    // Default: createTopPage.
    std::function<QWidget*(const QString& key, QWidget* parent)> createPage;
  };

  static constexpr std::chrono::microseconds kBackWindow{2000000};
  static constexpr int kSideBarEntries = 5;

  explicit MainPage(Deps deps = {}, QWidget* parent = nullptr);
  ~MainPage() override;

  SideBarAnimated* sideBar() const { return sideBar_; }
  QStackedWidget* pageView() const { return pageView_; }
  // The page of a key, built now if it has not been shown yet; nullptr for an unknown key.
  QWidget* page(const QString& key);

  // The page key of a sidebar entry: My Account is "account" or "login".
  QString keyForEntry(int position) const;
  // The navigation layer's request to pop the root page; always refused.
  void handleBackRequest();
  // Reads the badge and the texts again (the account controller's change).
  void refreshSideBar();

 protected:
  void changeEvent(QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  QWidget* buildPage(int index);
  void showPage(int index);
  std::vector<SideBarItem> buildItems() const;
  void onEntryTapped(int position);

  Deps deps_;
  TitleBar* titleBar_ = nullptr;
  PageArea* pageArea_ = nullptr;
  QStackedWidget* pageView_ = nullptr;
  SideBarAnimated* sideBar_ = nullptr;
  std::optional<std::chrono::steady_clock::time_point> lastBack_;
};

}  // namespace veltra
