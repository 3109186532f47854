#pragma once

// Pieces shared by the sign-in pages: the logo, the back bar, the text fields, the underlined
// links and the rounded white panel the forms sit on.

#include <QFrame>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QString>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWidget>

namespace veltra::login {

// The product logo drawn from ":/assets/images/img_logo@2x.svg" at the given height.
QWidget* buildLogo(QWidget* parent, int height);

// The back control of a pushed page: pops the nearest navigator. Its arrow follows the layout
// direction.
class BackButton : public QToolButton {
 public:
  explicit BackButton(QWidget* parent);

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void updateArrow();
};

// A row holding the back control at its leading edge.
QWidget* buildBackBar(QWidget* page);

// A text field of the forms; masked fields show "•". The default length is QLineEdit's own
// limit: the forms refuse over-long text themselves instead of cutting it short.
QLineEdit* buildField(const QString& objectName, bool masked, QWidget* parent, int maxLength = 32767);
// The width a field of buildField needs to show its whole hint.
int widthForHint(const QLineEdit* field);

// A flat, underlined text button.
QPushButton* buildLink(const QString& objectName, QWidget* parent, bool underlined = true);

// A white button with an icon from the images (Apple, Google).
QPushButton* buildIconButton(const QString& objectName, const QString& iconResource, QWidget* parent);

// A scroll area that shows the page's background through it (call after setWidget).
void makeTransparent(QScrollArea* scroll);

// The rounded panel of the form pages.
QFrame* buildPanel(QWidget* parent);

// The frame of a form page: the back bar above a scroll area whose body holds the panel, with
// the logo at the top of the panel's column. The form adds its controls to `column`, then calls
// finish(), which hands the body to the scroll area once it is complete.
struct FormScaffold {
  QScrollArea* scroll = nullptr;
  QWidget* body = nullptr;
  QFrame* panel = nullptr;
  QVBoxLayout* column = nullptr;
  void finish();
};
FormScaffold buildFormScaffold(QWidget* page, int panelBottomMargin);

// Sets text and accessible name together.
void setLabel(QWidget* widget, const QString& text);

}  // namespace veltra::login
