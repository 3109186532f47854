#pragma once

// The look shared by the account, device, password and message pages: text roles, button kinds,
// the app bar with its back control, icons drawn from the bundled SVGs.

#include <QColor>
#include <QFont>
#include <QPixmap>
#include <QString>

class QLabel;
class QLineEdit;
class QPushButton;
class QWidget;

namespace veltra::accountui {

enum class Text { title, emphasis, body, grey };
enum class Button { yellow, green, outlined, outlinedGrey };

QFont font(Text role);
QLabel* label(QWidget* parent, const QString& objectName, Text role);
// The same look on a label made elsewhere.
QLabel* prepareLabel(QLabel* label, const QString& objectName, Text role);
void setColor(QLabel* label, const QColor& color);
QPushButton* button(QWidget* parent, const QString& objectName, Button kind);
// ":/assets/images/<name>" drawn at the size (logical pixels, sharp on high-density screens).
QPixmap icon(const QString& name, int size);
// A bar with a back control and a title; both are returned.
QWidget* appBar(QWidget* parent, QPushButton** back, QLabel** title);
void styleBadge(QLabel* badge);
void styleField(QLineEdit* field);

int margin();
int spacing();
int iconSize();
int emptyImageSize();

}  // namespace veltra::accountui
