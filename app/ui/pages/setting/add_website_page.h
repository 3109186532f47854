#pragma once

// The website list of one split-tunnelling mode: a field and a button to add, and one row per
// entry with a delete button.

#include <QLineEdit>
#include <QPushButton>
#include <QVariantMap>
#include <QWidget>

#include <memory>

#include "common/timer_source.h"

class QLabel;
class QVBoxLayout;

namespace veltra {

class AddWebsiteController;
class PageTitleBar;

class AddWebsitePage : public QWidget {
  Q_OBJECT

 public:
  AddWebsitePage(QVariantMap routeArguments, QWidget* parent = nullptr);
  ~AddWebsitePage() override;

  AddWebsiteController& controller() const { return *controller_; }
  QLineEdit* field() const { return field_; }
  QPushButton* confirmButton() const { return confirm_; }

 protected:
  void changeEvent(QEvent* event) override;

 private:
  QWidget* buildItemCell(const QString& entry, QWidget* parent);
  void rebuildRows();
  void retranslate();

  QVariantMap arguments_;
  std::shared_ptr<AddWebsiteController> controller_;
  PageTitleBar* titleBar_;
  QLabel* addHeader_;
  QLabel* allHeader_;
  QLineEdit* field_;
  QPushButton* confirm_;
  QWidget* rows_;
  QVBoxLayout* rowsLayout_;
  std::unique_ptr<Timer> delay_;
};

}  // namespace veltra
