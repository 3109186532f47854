#pragma once

// The language list: one row per language of the common controller; a tap switches the
// interface live and this page stays open.

#include <QWidget>

#include <vector>

namespace veltra {

class ChoiceRow;
class PageTitleBar;

class LanguagePage : public QWidget {
  Q_OBJECT

 public:
  explicit LanguagePage(QWidget* parent = nullptr);
  const std::vector<ChoiceRow*>& rows() const { return rows_; }
  PageTitleBar* titleBar() const { return titleBar_; }

 private:
  void refreshMarks();

  PageTitleBar* titleBar_;
  std::vector<ChoiceRow*> rows_;
};

}  // namespace veltra
