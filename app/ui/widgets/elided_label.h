#pragma once

// A one-line label of a caption and a value (an e-mail address) that never asks for more width
// than its layout gives it: the value loses its middle, so its start and its end stay readable in
// either direction, and the caption stays whole. Tooltip and accessible name hold the whole text.

#include <QLabel>
#include <QString>

namespace veltra {

class ElidedLabel : public QLabel {
  Q_OBJECT

 public:
  explicit ElidedLabel(QWidget* parent = nullptr);

  void setParts(const QString& caption, const QString& value);
  QString fullText() const { return caption_ + value_; }

  QSize minimumSizeHint() const override;
  QSize sizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void elide();

  QString caption_;
  QString value_;
};

}  // namespace veltra
