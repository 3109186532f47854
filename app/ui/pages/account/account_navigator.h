#pragma once

// The account tab: "/" the account page, "/changePwd" and "/deviceManage" above it.

#include "ui/widgets/navigator.h"

namespace veltra {

class AccountNavigator : public Navigator {
  Q_OBJECT

 public:
  explicit AccountNavigator(QWidget* parent = nullptr);

  static QWidget* route(Navigator& navigator, const QString& name, const QVariantMap& args);
};

}  // namespace veltra
