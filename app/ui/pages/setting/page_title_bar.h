#pragma once

// The title bar of the settings tab's inner pages: a back arrow that pops the tab's navigator
// and the page's title.

#include <QLabel>
#include <QToolButton>
#include <QWidget>

#include <functional>

namespace veltra {

class PageTitleBar : public QWidget {
  Q_OBJECT

 public:
  PageTitleBar(std::function<QString()> title, QWidget* parent = nullptr);
  QString title() const { return title_->text(); }
  QToolButton* backButton() const { return back_; }

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void retranslate();

  std::function<QString()> titleText_;
  QToolButton* back_;
  QLabel* title_;
};

}  // namespace veltra
