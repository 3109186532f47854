#pragma once

// The settings tab: a navigator whose root is the settings list and whose further routes are
// the language, protocol and split-tunnelling pages. Kept alive by the main page's stack.

#include "ui/widgets/navigator.h"

namespace veltra {

class SettingNavigator : public Navigator {
  Q_OBJECT

 public:
  explicit SettingNavigator(QWidget* parent = nullptr);

  // "/", "/language", "/protocol", "/bypasser", "/addRule", "/addWebsite"; nullptr for another name.
  static QWidget* buildRoute(Navigator& navigator, const QString& name, const QVariantMap& args);
};

}  // namespace veltra
