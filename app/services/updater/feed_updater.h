#pragma once

// The updater behind UpdaterPort: reads an update feed over HTTPS, refuses a version that is not
// newer than the running one, downloads the installer over HTTPS to a temporary file, verifies
// its signature with the update public key and only then hands the file to the installer step.
// Anything that fails deletes the download and reports a clear error. A download is bounded in
// size (a declared length over the bound is refused before the body is read, and at most a small
// buffer is held in memory) but not in time: only a transfer that goes quiet is given up.
//
// Feed (JSON object, at most 64 KiB):
//   {"version": "1.2.0", "url": "https://.../setup.exe", "signature": "<base64>"}
// "signature" is the signature of the whole installer file made with the update key over its
// SHA-256 digest (DER for DSA and EC keys, PKCS#1 v1.5 for RSA; Ed25519 signs the file itself).

#include "services/updater/updater_port.h"

#include <QByteArray>
#include <QList>
#include <QSslCertificate>
#include <QString>

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

namespace veltra {

class FeedUpdater : public UpdaterPort {
 public:
  enum class Outcome { none, refused, failed, badSignature, handedOn };

  struct Options {
    // The update public key as PEM; none: no key, every update is refused.
    std::function<std::optional<QByteArray>()> publicKey;
    // Shows a message to the user (errors and the final state).
    std::function<void(const QString&)> report;
    // Runs the verified installer (absolute path); false when it could not be started.
    std::function<bool(const QString& path)> install;
    // The version the installer states of itself (Windows: its version block's ProductVersion);
    // nothing when it states none. Without this function (Linux, which runs nothing) the
    // installer's own version is not checked.
    std::function<std::optional<QString>(const QString& path)> installerVersion;
    // Extra CA certificates (tests use a CA made at test time).
    QList<QSslCertificate> extraCaCertificates;
    qint64 maxDownloadBytes = 512LL * 1024 * 1024;
    // Where each download gets a folder of its own (the system's temporary folder when empty).
    QString downloadRoot;
    // A transfer that receives nothing for this long is given up, however long it has run.
    std::chrono::milliseconds stallTimeout{30000};
  };

  // What the network layer may hold of an answer before it is written out.
  static constexpr qint64 kReadBufferBytes = 1024 * 1024;

  // A version of 1 to 4 dot-separated numbers ("1.2.0"); none for any other text.
  static std::optional<std::vector<quint32>> parseVersion(const QString& text);
  // Negative, zero or positive as a is below, equal to or above b (missing parts count as 0).
  static int compareVersions(const std::vector<quint32>& a, const std::vector<quint32>& b);

  // The platform's key (the program's "DSAPEM"/"DSAPUB" resource on Windows, "update_key.pem"
  // beside the program elsewhere), the toast layer and the platform's installer step.
  static Options defaultOptions();

  explicit FeedUpdater(Options options = defaultOptions());

  QCoro::Task<> setFeedUrl(QUrl url) override;
  QCoro::Task<> checkForUpdates() override;

  Outcome lastOutcome() const { return outcome_; }
  const QString& lastError() const { return error_; }
  // The verified file that was handed on (empty otherwise).
  const QString& lastFile() const { return file_; }
  const QUrl& feedUrl() const { return feed_; }

  // True when signature is a valid signature of the file's bytes under the PEM public key.
  static bool verifyFile(const QString& path, const QByteArray& signature, const QByteArray& publicKeyPem,
                         QString* why = nullptr);

 private:
  QCoro::Task<std::optional<QByteArray>> _fetch(QUrl url, qint64 maxBytes, QString savePath);
  // text: what happened, for the log and lastError(); shown: the user's text (text when empty).
  void fail(Outcome outcome, const QString& text, const QString& shown = {});

  Options options_;
  QUrl feed_;
  Outcome outcome_ = Outcome::none;
  QString error_;
  QString file_;
};

}  // namespace veltra
