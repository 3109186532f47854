#pragma once

// The six top-level pages of the main page's page view, by key, in page order.

#include <QString>
#include <QStringList>

class QWidget;

namespace veltra {

// "home", "setting", "account", "share", "login", "msg".
const QStringList& topPageKeys();
// A new page for a key, or nullptr for an unknown key.
QWidget* createTopPage(const QString& key, QWidget* parent = nullptr);

}  // namespace veltra
