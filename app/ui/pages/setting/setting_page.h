#pragma once

// The settings list: support, language, the three switches, the privileged service, the proxy
// port, the protocol, split tunnelling and the about block with the update check.

#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QWidget>

#include <memory>

namespace veltra {

class SettingController;
class SettingToggleItem;
class SettingDetailItem;
class SettingInputItem;
class SystemServiceItem;

class SettingPage : public QWidget {
  Q_OBJECT

 public:
  // Uses the controllers of the registry (a SettingController is registered when none is).
  explicit SettingPage(QWidget* parent = nullptr);
  ~SettingPage() override;

  SettingInputItem* proxyPortItem() const { return proxyPort_; }
  SystemServiceItem* serviceItem() const { return service_; }
  SettingDetailItem* protocolItem() const { return protocol_; }
  QScrollArea* scrollArea() const { return scroll_; }

 protected:
  void changeEvent(QEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void buildList(QWidget* list);
  void refreshSwitches();
  void refreshService();
  void refreshProtocol();
  void refreshAbout();
  void refreshProxyPort();
  void commitProxyPort();

  SettingController* settings_;  // owned by the controller registry
  QScrollArea* scroll_ = nullptr;
  SettingToggleItem* autoConnect_ = nullptr;
  SettingToggleItem* startUp_ = nullptr;
  SettingToggleItem* background_ = nullptr;
  SystemServiceItem* service_ = nullptr;
  SettingInputItem* proxyPort_ = nullptr;
  SettingDetailItem* protocol_ = nullptr;
  QLabel* aboutHeading_ = nullptr;
  QLabel* version_ = nullptr;
  QPushButton* checkUpdate_ = nullptr;
};

}  // namespace veltra
