#include "ui/ui_locale.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QEvent>
#include <QLibraryInfo>
#include <QLocale>
#include <QPointer>
#include <QTranslator>
#include <QWidget>

#include <memory>
#include <vector>

#include "common/library_folder.h"
#include "generated/intl/languages.h"
#include "generated/l10n.h"

namespace veltra {

namespace {

constexpr char kQtTranslatorName[] = "veltraQtTranslations";

// Qt's catalogue for a language code, as the languages table names it ("af" holds the Dutch texts).
QLocale qtCatalogueLocale(const QString& languageCode) {
  const intl::LanguageRow* row = intl::findLanguage(languageCode.toStdString());
  if (row == nullptr) return QLocale(languageCode);
  if (row->qtTranslations.empty()) return QLocale(QLocale::English);
  return QLocale(
      QString::fromUtf8(row->qtTranslations.data(), static_cast<qsizetype>(row->qtTranslations.size())));
}

// Beside the application library first (the Windows build ships them there), then Qt's own.
QStringList qtTranslationFolders() {
  QStringList folders;
  const QString library = applicationLibraryFolder();
  if (!library.isEmpty()) folders << QDir(library).filePath(QStringLiteral("translations"));
  folders << QLibraryInfo::path(QLibraryInfo::TranslationsPath);
  return folders;
}

// Swaps the translator of Qt's own texts (context menus, standard buttons) for the language's;
// English, and a language Qt has no catalogue for, has none. The translator is a child of the
// application, so it goes with it.
void switchQtTranslations(const QString& languageCode) {
  QCoreApplication* app = QCoreApplication::instance();
  if (app == nullptr) return;
  auto* current = app->findChild<QTranslator*>(QLatin1String(kQtTranslatorName), Qt::FindDirectChildrenOnly);
  const QLocale locale = qtCatalogueLocale(languageCode);
  const QString wanted = locale.language() == QLocale::English ? QString() : locale.name();
  if ((current != nullptr ? current->property("veltraLocale").toString() : QString()) == wanted) return;
  std::unique_ptr<QTranslator> next;
  if (!wanted.isEmpty()) {
    for (const QString& folder : qtTranslationFolders()) {
      // qtbase holds the Widgets texts; qt_ is the catalogue that names it and the other modules.
      for (const QString& name : {QStringLiteral("qtbase"), QStringLiteral("qt")}) {
        auto translator = std::make_unique<QTranslator>();
        if (translator->load(locale, name, QStringLiteral("_"), folder)) {
          next = std::move(translator);
          break;
        }
      }
      if (next) break;
    }
  }
  if (current != nullptr) {
    QCoreApplication::removeTranslator(current);
    delete current;
  }
  if (next) {
    next->setObjectName(QLatin1String(kQtTranslatorName));
    next->setProperty("veltraLocale", wanted);
    next->setParent(app);
    QCoreApplication::installTranslator(next.release());
  }
}

}  // namespace

bool isRightToLeft(const QString& languageCode) {
  const intl::LanguageRow* row = intl::findLanguage(languageCode.toStdString());
  return row != nullptr && row->rightToLeft;
}

void applyUiLocale(const QString& languageCode) {
  LocaleTag tag;
  tag.languageCode = languageCode.toStdString();
  S::load(tag);
  QLocale::setDefault(QLocale(languageCode));
  switchQtTranslations(languageCode);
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
