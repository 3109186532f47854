/*
 * Reads PEM certificates from the file named by VELTRA_EXTRA_CA_FILE into the settings' extra CA
 * list. It does nothing when the variable is empty and warns when the file cannot be opened or
 * exceeds 1 MiB.
 */
#include "http/local_run_trust.h"

#include "common/app_logger.h"
#include "common/app_settings.h"

#include <QFile>
#include <QSslCertificate>

namespace veltra {

// The test build trusts the local backend's CA, named by VELTRA_EXTRA_CA_FILE.
void trustLocalRunCa() {
  const QString path = qEnvironmentVariable("VELTRA_EXTRA_CA_FILE");
  if (path.isEmpty()) return;
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly) || file.size() > 1024 * 1024) {
    AppLogger::warn(QStringLiteral("settings: the local run's CA file cannot be read or is too large"));
    return;
  }
  // Text holding no PEM certificate yields an empty list, so the logged count can be zero; the
  // certificates are appended to those already set.
  const QList<QSslCertificate> certificates = QSslCertificate::fromData(file.readAll(), QSsl::Pem);
  AppSettings settings = AppSettings::current();
  settings.extraCaCertificates << certificates;
  AppSettings::set(settings);
  AppLogger::warn(QStringLiteral("settings: %1 extra CA certificate(s) of the local run trusted")
                      .arg(certificates.size()));
}

}  // namespace veltra
