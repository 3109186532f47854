// A Linux program that runs the application library, for the process tests and the local run
// (scripts/run.sh). VELTRA_EXTRA_CA_FILE names a CA certificate that the local backend's HTTPS
// origins are signed with. With VELTRA_SCREENSHOT set, the program saves a picture of the window
// there once the main page has shown for VELTRA_SCREENSHOT_DELAY_MS (default 4000) and then
// leaves through the application's orderly exit.
#include "common/app_settings.h"
#include "ui/app_main.h"
#include "veltra/runner/app_entry.h"

#include <QApplication>
#include <QFile>
#include <QSslCertificate>
#include <QTimer>
#include <QWidget>

#include <cstdio>
#include <cstdlib>

namespace {

QWidget* shownMainPage() {
  for (QWidget* top : QApplication::topLevelWidgets()) {
    if (top->objectName() == QLatin1String("veltraApp") && top->isVisible()) {
      if (auto* page = top->findChild<QWidget*>(QStringLiteral("mainPage"));
          page != nullptr && page->isVisible()) {
        return top;
      }
    }
  }
  return nullptr;
}

void screenshotHook() {
  const QString path = qEnvironmentVariable("VELTRA_SCREENSHOT");
  if (path.isEmpty()) return;
  bool ok = false;
  int delay = qEnvironmentVariableIntValue("VELTRA_SCREENSHOT_DELAY_MS", &ok);
  if (!ok) delay = 4000;
  auto* poll = new QTimer(QCoreApplication::instance());
  QObject::connect(poll, &QTimer::timeout, poll, [poll, path, delay] {
    if (shownMainPage() == nullptr) return;
    poll->stop();
    QTimer::singleShot(delay, QCoreApplication::instance(), [path] {
      QWidget* window = shownMainPage();
      const bool saved = window != nullptr && window->grab().save(path, "PNG");
      std::printf(saved ? "screenshot %s\n" : "screenshot failed %s\n", path.toLocal8Bit().constData());
      std::fflush(stdout);
      veltra::startExitApp();
    });
  });
  poll->start(100);
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* ca = std::getenv("VELTRA_EXTRA_CA_FILE"); ca != nullptr && *ca != '\0') {
    QFile file(QString::fromLocal8Bit(ca));
    if (file.open(QIODevice::ReadOnly) && file.size() < 1024 * 1024) {
      veltra::AppSettings settings = veltra::AppSettings::current();
      settings.extraCaCertificates = QSslCertificate::fromData(file.readAll(), QSsl::Pem);
      veltra::AppSettings::set(settings);
    }
  }
  qAddPreRoutine(screenshotHook);
  return veltra_app_main(argc, argv);
}
