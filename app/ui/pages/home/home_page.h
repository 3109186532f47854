#pragma once

// The connection screen: the account line with the expiry and the renewal pill, the connect
// button, the current server's country, the live traffic and the server list by country. It
// holds no connection logic: actions go to the node and account controllers, and each part
// redraws when its controller says that its part changed.

#include <QPointer>
#include <QWidget>

#include <optional>

class QSvgRenderer;

class QLabel;
class QListView;
class QPushButton;

namespace veltra {

class ElidedLabel;
class ProgressRing;

class NodeController;
class UserController;
class NodeListModel;
class NodeRowDelegate;
class TrafficDisplay;
class VpnStatusButton;

class HomePage : public QWidget {
  Q_OBJECT

 public:
  explicit HomePage(QWidget* parent = nullptr);
  ~HomePage() override;

  // What a test looks at.
  VpnStatusButton* statusButton() const { return statusButton_; }
  QListView* nodeList() const { return list_; }
  NodeListModel* nodeModel() const { return model_; }
  TrafficDisplay* trafficDisplay() const { return traffic_; }
  QString currentServerText() const;
  QString accountLineText() const;
  QString expiryText() const;

  // The current server's name: "Auto Select" for the automatic choice, else the country of
  // the area in the current language, else nothing.
  static QString currentServerName(const std::optional<std::string>& area);

 protected:
  void changeEvent(QEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void build();
  void retranslate();
  // The keyboard's place when the page comes on screen: the connect button.
  void focusMainControl();
  void refreshAccount();
  void refreshLoading();
  // The list's first round failed (no account or no list): the message and Try Again show in
  // place of the ring until the next try.
  void onFirstRoundFailed();
  void onTryAgain();
  void refreshStatus();
  void refreshServer();
  void refreshTraffic();
  void onSignIn();
  void onRenewal();
  void onRowTapped(int row);
  void onExpandTapped(int row);
  void connectAccount();

  QPointer<NodeController> nodes_;
  QPointer<UserController> users_;
  QPushButton* signInLink_ = nullptr;
  ElidedLabel* emailLine_ = nullptr;
  ProgressRing* loading_ = nullptr;
  QWidget* offline_ = nullptr;  // the message and Try Again
  QLabel* offlineText_ = nullptr;
  QPushButton* tryAgain_ = nullptr;
  bool roundFailed_ = false;
  QLabel* expiryCaption_ = nullptr;
  QLabel* vipIcon_ = nullptr;
  QLabel* expiryValue_ = nullptr;
  QPushButton* renewal_ = nullptr;
  VpnStatusButton* statusButton_ = nullptr;
  QLabel* serverCaption_ = nullptr;
  QLabel* serverName_ = nullptr;
  TrafficDisplay* traffic_ = nullptr;
  QListView* list_ = nullptr;
  NodeListModel* model_ = nullptr;
  NodeRowDelegate* delegate_ = nullptr;
  QSvgRenderer* background_ = nullptr;  // the page's top picture, parsed once
  bool accountConnected_ = false;
  std::optional<bool> shownSignedIn_;  // what the account line shows
};

}  // namespace veltra
