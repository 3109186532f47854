#pragma once

// The rule-set list of one split-tunnelling mode: one row per built-in rule set, ticked when
// its tag is listed.

#include <QVariantMap>
#include <QWidget>

#include <memory>
#include <vector>

#include "common/timer_source.h"
#include "model/json_read.h"

namespace veltra {

class AddRuleController;
class PageTitleBar;

class AddRulePage : public QWidget {
  Q_OBJECT

 public:
  AddRulePage(QVariantMap routeArguments, QWidget* parent = nullptr);
  ~AddRulePage() override;

  AddRuleController& controller() const { return *controller_; }

  // An icon for a rule-set row: a round badge with the name's first letter in the row's colour.
  static QPixmap tagBadge(const QString& name, int size);

 private:
  QWidget* buildItemCell(const Json& row, QWidget* parent);
  void rebuildRows();
  void refreshTicks();

  QVariantMap arguments_;
  std::shared_ptr<AddRuleController> controller_;
  PageTitleBar* titleBar_;
  QWidget* list_;
  std::vector<std::pair<Json, QWidget*>> cells_;
  Json shownTable_;
  std::unique_ptr<Timer> delay_;
};

}  // namespace veltra
