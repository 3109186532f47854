#pragma once

// Offered when the connect gate refuses a node for the account's level: a card that sends the
// user to the premium purchase page, and a close icon below it. A tap on the backdrop closes it.

#include <QWidget>

#include <functional>

class QLabel;
class QPushButton;

namespace veltra {

class DialogRoute;

class PremiumDialog : public QWidget {
  Q_OBJECT

 public:
  // onUpgrade opens the purchase page.
  explicit PremiumDialog(std::function<void()> onUpgrade = {}, QWidget* parent = nullptr);

  // Opens a new dialog on the window's dialog layer; null when there is none.
  static DialogRoute* open(std::function<void()> onUpgrade = {});

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void retranslate();
  void close();

  std::function<void()> onUpgrade_;
  QLabel* message_;
  QPushButton* upgrade_;
  QPushButton* close_;
};

}  // namespace veltra
