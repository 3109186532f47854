#pragma once

// A tappable row with texts on one side and a round mark on the other: the language list and
// the protocol list.

#include <QLabel>

#include "ui/pages/setting/setting_items.h"

namespace veltra {

class ChoiceRow : public TappableRow {
  Q_OBJECT

 public:
  explicit ChoiceRow(std::function<void()> onTap, QWidget* parent = nullptr);

  void setTexts(const QString& title, const QString& subTitle, const QString& description);
  void setSelected(bool selected);
  bool isSelected() const { return selected_; }
  QString title() const { return title_->text(); }

 private:
  QLabel* title_;
  QLabel* subTitle_;
  QLabel* description_;
  QLabel* mark_;
  bool selected_ = false;
};

}  // namespace veltra
