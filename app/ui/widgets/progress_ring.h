#pragma once

// A circular progress indicator: a green arc turning once a second while the ring is shown,
// over an optional fill. It turns only while visible, so a hidden ring never wakes the process.

#include <QColor>
#include <QWidget>

#include <optional>

class QVariantAnimation;

namespace veltra {

class ProgressRing : public QWidget {
  Q_OBJECT

 public:
  explicit ProgressRing(QWidget* parent = nullptr, std::optional<QColor> fill = std::nullopt,
                        int diameter = 40);

  bool turning() const;

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  QVariantAnimation* animation_;
  std::optional<QColor> fill_;
  int diameter_;
  int angle_ = 0;
};

}  // namespace veltra
