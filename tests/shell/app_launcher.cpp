// A Linux program that runs the application library, for the process tests and the local run
// (the runner's program takes its place where it is built). VELTRA_EXTRA_CA_FILE names a CA
// certificate that the local backend's HTTPS origins are signed with.
#include "common/app_settings.h"
#include "veltra/runner/app_entry.h"

#include <QFile>
#include <QSslCertificate>

#include <cstdlib>

extern "C" int veltra_app_main(int argc, char** argv);

int main(int argc, char** argv) {
  if (const char* ca = std::getenv("VELTRA_EXTRA_CA_FILE"); ca != nullptr && *ca != '\0') {
    QFile file(QString::fromLocal8Bit(ca));
    if (file.open(QIODevice::ReadOnly) && file.size() < 1024 * 1024) {
      veltra::AppSettings settings = veltra::AppSettings::current();
      settings.extraCaCertificates = QSslCertificate::fromData(file.readAll(), QSsl::Pem);
      veltra::AppSettings::set(settings);
    }
  }
  return veltra_app_main(argc, argv);
}
