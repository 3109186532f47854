/*
 * Builds a plain page showing its key as centred grey text.
 */
#include "ui/pages/placeholder_page.h"

#include <QLabel>
#include <QVBoxLayout>

#include "ui/style/colors.h"

namespace veltra {

PlaceholderPage::PlaceholderPage(const QString& key, QWidget* parent) : QWidget(parent) {
  // For the key "share" the object name is "sharePage"; the accessible name is the bare key.
  setObjectName(key + QStringLiteral("Page"));
  setAccessibleName(key);
  auto* layout = new QVBoxLayout(this);
  auto* label = new QLabel(key, this);
  label->setObjectName(QStringLiteral("placeholderKey"));
  label->setAlignment(Qt::AlignCenter);
  label->setStyleSheet(QStringLiteral("color: %1; font-size: 16px;").arg(Colors::css(Colors::textGrey)));
  layout->addWidget(label);
}

}  // namespace veltra
