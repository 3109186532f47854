#include "ui/ui_locale.h"

#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QLocale>
#include <QPointer>
#include <QWidget>

#include <vector>

#include "generated/l10n.h"

namespace veltra {

bool isRightToLeft(const QString& languageCode) {
  return languageCode == QLatin1String("ar") || languageCode == QLatin1String("fa");
}

void applyUiLocale(const QString& languageCode) {
  LocaleTag tag;
  tag.languageCode = languageCode.toStdString();
  S::load(tag);
  QLocale::setDefault(QLocale(languageCode));
  if (qobject_cast<QApplication*>(QCoreApplication::instance())) {
    QApplication::setLayoutDirection(isRightToLeft(languageCode) ? Qt::RightToLeft : Qt::LeftToRight);
    // Qt sends LanguageChange only to top-level widgets when a translator is installed; our texts
    // do not come from translators, so every widget hears it here.
    // A view may rebuild children while it retranslates: skip widgets deleted meanwhile.
    std::vector<QPointer<QWidget>> widgets;
    for (QWidget* widget : QApplication::allWidgets()) {
      widgets.emplace_back(widget);
    }
    for (const QPointer<QWidget>& widget : widgets) {
      if (widget) {
        QEvent event(QEvent::LanguageChange);
        QCoreApplication::sendEvent(widget, &event);
      }
    }
  }
}

}  // namespace veltra
