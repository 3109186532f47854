#pragma once

// The rows the settings list is built from. Each row takes its texts as functions, so it sets
// them again on a language change without being rebuilt.

#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QString>
#include <QWidget>

#include <functional>

#include "controller/controller_registry.h"

namespace veltra {

using TextFn = std::function<QString()>;

// The registry's controller of that type, or nullptr: a page built without it shows the saved
// state and its taps do nothing.
template <typename T>
T* registeredController() {
  return ControllerRegistry::has<T>() ? &ControllerRegistry::find<T>() : nullptr;
}

// ":/assets/images/<name>" drawn as SVG (the .png name's .svg form), else the file as named.
QPixmap settingImage(const QString& specName, QSize size, const QWidget* context = nullptr);

// A label whose text starts at the layout's leading edge also when the text runs the other way
// (a Latin name in a right-to-left page).
class LeadingLabel : public QLabel {
  Q_OBJECT

 public:
  explicit LeadingLabel(QWidget* parent = nullptr);

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void align();
};

class SettingRowBase : public QFrame {
  Q_OBJECT

 public:
  explicit SettingRowBase(QWidget* parent = nullptr) : QFrame(parent) {}

 protected:
  void changeEvent(QEvent* event) override;
  virtual void retranslate() {}
};

class SettingSection : public SettingRowBase {
  Q_OBJECT

 public:
  SettingSection(TextFn title, QWidget* parent = nullptr);
  QString title() const { return label_->text(); }

 protected:
  void retranslate() override;

 private:
  TextFn title_;
  QLabel* label_;
};

class SettingDivider : public QFrame {
  Q_OBJECT

 public:
  explicit SettingDivider(QWidget* parent = nullptr);
};

// A row whose whole surface is one button: click, Enter or Space runs the action.
class TappableRow : public SettingRowBase {
  Q_OBJECT

 public:
  TappableRow(std::function<void()> onTap, QWidget* parent = nullptr);

 Q_SIGNALS:
  void tapped();

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void tap();

 private:
  std::function<void()> onTap_;
};

class SettingItem : public TappableRow {
  Q_OBJECT

 public:
  SettingItem(TextFn title, std::function<void()> onTap, QWidget* parent = nullptr);

 protected:
  void retranslate() override;

 private:
  TextFn title_;
  QLabel* titleLabel_;
  QLabel* arrow_;
};

class SettingToggleItem : public TappableRow {
  Q_OBJECT

 public:
  SettingToggleItem(TextFn title, bool value, std::function<void()> onTap, QWidget* parent = nullptr);
  void setValue(bool value);
  bool value() const { return value_; }

 protected:
  void retranslate() override;

 private:
  TextFn title_;
  QLabel* titleLabel_;
  QLabel* box_;
  bool value_ = false;
};

class SettingDetailItem : public TappableRow {
  Q_OBJECT

 public:
  SettingDetailItem(TextFn title, TextFn description, std::function<void()> onTap, QWidget* parent = nullptr);
  // An empty text hides the value.
  void setValueText(const QString& text);
  QString valueText() const { return valueLabel_->text(); }

 protected:
  void retranslate() override;

 private:
  TextFn title_;
  TextFn description_;
  QLabel* titleLabel_;
  QLabel* valueLabel_;
  QLabel* descriptionLabel_;
  QLabel* arrow_;
};

class SettingInputItem : public SettingRowBase {
  Q_OBJECT

 public:
  SettingInputItem(TextFn title, TextFn description, TextFn hint, QWidget* parent = nullptr);
  QLineEdit* field() const { return field_; }

 Q_SIGNALS:
  // Enter was pressed in the field, or the focus moved on from it. A context menu, a menu bar or
  // another window taking the focus for a while is no such move: the user is still editing.
  void commitRequested();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void retranslate() override;

 private:
  TextFn title_;
  TextFn description_;
  TextFn hint_;
  QLabel* titleLabel_;
  QLabel* descriptionLabel_;
  QLineEdit* field_;
};

class SystemServiceItem : public TappableRow {
  Q_OBJECT

 public:
  SystemServiceItem(TextFn title, std::function<void()> onTap, QWidget* parent = nullptr);
  void setTexts(const QString& status, const QString& action);
  QString statusText() const { return statusLabel_->text(); }
  QString actionText() const { return actionLabel_->text(); }

 protected:
  void retranslate() override;

 private:
  TextFn title_;
  QLabel* titleLabel_;
  QLabel* actionLabel_;
  QLabel* statusLabel_;
  QLabel* arrow_;
};

}  // namespace veltra
