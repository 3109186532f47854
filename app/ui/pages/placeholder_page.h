#pragma once

// A page that only names its key: stands in for a screen until it is built.

#include <QWidget>

namespace veltra {

class PlaceholderPage : public QWidget {
  Q_OBJECT
 public:
  explicit PlaceholderPage(const QString& key, QWidget* parent = nullptr);
};

}  // namespace veltra
