/*
 * Checks an HTTPS update feed, downloads the offered installer, verifies it and hands it on.
 * checkForUpdates drives each run: it reads the feed into memory through _fetch and checks the
 * download address, the version and the signature field. It then has _fetch stream the installer
 * into a fresh folder and verifies it with verifyFile against the key from Options. Where the
 * option exists it compares the version the installer states, and then calls the install option.
 * outcome_, error_ and file_ are reset at the start of each run and describe only that run; fail
 * sets the first two and reports. setFeedUrl must store an https address before a check gets past
 * its first test.
 */
#include "services/updater/feed_updater.h"

#include "common/app_logger.h"
#include "common/app_version.h"
#include "common/crypto_calls.h"
#include "generated/l10n.h"
#include "model/json_read.h"
#include "veltra/platform/device_info.h"
#include "veltra/platform/process_info.h"
#include "veltra/platform/program_resource.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QProcess>
#include <QSslConfiguration>
#include <QTemporaryDir>

#include <QCoro/QCoroNetworkReply>

#include <memory>

namespace veltra {

namespace {

// Bounds the feed body; defaultOptions also uses it as the size limit for the key file read from
// disk.
constexpr qint64 kMaxFeedBytes = 64 * 1024;
// Applies to the base64 text in the feed; a longer field leaves the signature empty, and the check
// then refuses the download.
constexpr qint64 kMaxSignatureBytes = 16 * 1024;

bool isHttps(const QUrl& url) {
  return url.isValid() && url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0 &&
         !url.host().isEmpty();
}

// Deleters for the OpenSSL objects that verifyFile holds in unique_ptr, so every early return
// frees them through the same crypto::Calls table.
struct PkeyFree {
  const crypto::Calls* c;
  void operator()(EVP_PKEY* k) const { c->EVP_PKEY_free(k); }
};
struct MdCtxFree {
  const crypto::Calls* c;
  void operator()(EVP_MD_CTX* x) const { c->EVP_MD_CTX_free(x); }
};
struct BioFree {
  const crypto::Calls* c;
  void operator()(BIO* b) const { c->BIO_free(b); }
};

}  // namespace

FeedUpdater::Options FeedUpdater::defaultOptions() {
  Options options;
  options.publicKey = []() -> std::optional<QByteArray> {
#ifdef _WIN32
    const auto resource = platform::readProgramResource("DSAPEM", "DSAPUB");
    if (resource) return QByteArray::fromStdString(*resource);
    return std::nullopt;
#else
    // Off Windows the key is read from "update_key.pem" in the executable's directory; a missing
    // file or one larger than kMaxFeedBytes yields no key.
    QFile file(
        QDir(QString::fromStdString(platform::executableDir())).filePath(QStringLiteral("update_key.pem")));
    if (file.size() > kMaxFeedBytes || !file.open(QIODevice::ReadOnly)) return std::nullopt;
    return file.readAll();
#endif
  };
  options.report = [](const QString& text) { AppLogger::info(QStringLiteral("updater: ") + text); };
#ifdef _WIN32
  // On Windows the installer's own product version comes from its version resource; an empty
  // ProductVersion counts as stating none.
  options.installerVersion = [](const QString& path) -> std::optional<QString> {
    const platform::PackageInfo info =
        platform::readFilePackageInfo(QDir::toNativeSeparators(path).toStdString());
    if (info.productVersion.empty()) return std::nullopt;
    return QString::fromStdString(info.productVersion);
  };
#endif
  options.install = [](const QString& path) {
#ifdef _WIN32
    // The verified installer by its absolute path, no shell.
    return QFileInfo(path).isAbsolute() && QProcess::startDetached(path, {});
#else
    // Off Windows nothing is run, and the install step reports success, so the run still ends as
    // handedOn.
    Q_UNUSED(path);
    return true;
#endif
  };
  return options;
}

FeedUpdater::FeedUpdater(Options options) : options_(std::move(options)) {}

// Records the outcome and the English text for lastError() and the log; the user sees `shown` when
// it is given, otherwise the same text.
void FeedUpdater::fail(Outcome outcome, const QString& text, const QString& shown) {
  outcome_ = outcome;
  error_ = text;
  AppLogger::error(QStringLiteral("update failed"), text);
  // The user reads what happened and what to do in the interface's language; the log keeps why.
  if (options_.report) options_.report(shown.isEmpty() ? text : shown);
}

// A non-https address clears feed_, so a later checkForUpdates also refuses until a valid address
// is set.
QCoro::Task<> FeedUpdater::setFeedUrl(QUrl url) {
  if (!isHttps(url)) {
    feed_ = QUrl();
    fail(Outcome::refused,
         QStringLiteral("The update address is not a secure (https) address; no update was downloaded."),
         S::of().updateCouldNotBeInstalled());
    co_return;
  }
  feed_ = std::move(url);
  co_return;
}

// Each failure returns false and, when why is given, stores a short reason; the reason lambda
// exists only for that.
bool FeedUpdater::verifyFile(const QString& path, const QByteArray& signature, const QByteArray& publicKeyPem,
                             QString* why) {
  auto reason = [why](const char* text) {
    if (why) *why = QString::fromLatin1(text);
    return false;
  };
  if (signature.isEmpty()) return reason("no signature");
  std::string unavailable;
  // The crypto library is reached through crypto::calls; when it cannot be loaded, the reason it
  // gives is passed on in why.
  const crypto::Calls* c = crypto::calls(&unavailable);
  if (c == nullptr) {
    if (why) *why = QStringLiteral("the signature cannot be checked: ") + QString::fromStdString(unavailable);
    return false;
  }
  std::unique_ptr<BIO, BioFree> bio(
      c->BIO_new_mem_buf(publicKeyPem.constData(), static_cast<int>(publicKeyPem.size())), BioFree{c});
  if (!bio) return reason("no memory");
  std::unique_ptr<EVP_PKEY, PkeyFree> key(c->PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr),
                                          PkeyFree{c});
  if (!key) return reason("the update key cannot be read");
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return reason("the download cannot be read");
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(c->EVP_MD_CTX_new(), MdCtxFree{c});
  if (!ctx) return reason("no memory");
  const int type = c->EVP_PKEY_get_base_id(key.get());
  // Ed25519 and Ed448 sign the message itself and take no digest, so they need a one-shot verify
  // over the whole file in memory. Every other key type is streamed in 64 KiB chunks through
  // SHA-256.
  const bool oneShot = type == EVP_PKEY_ED25519 || type == EVP_PKEY_ED448;
  if (c->EVP_DigestVerifyInit(ctx.get(), nullptr, oneShot ? nullptr : c->EVP_sha256(), nullptr, key.get()) !=
      1) {
    return reason("the update key cannot verify");
  }
  const auto* sig = reinterpret_cast<const unsigned char*>(signature.constData());
  int ok = 0;
  if (oneShot) {
    const QByteArray all = file.readAll();
    ok = c->EVP_DigestVerify(ctx.get(), sig, static_cast<size_t>(signature.size()),
                             reinterpret_cast<const unsigned char*>(all.constData()),
                             static_cast<size_t>(all.size()));
  } else {
    while (!file.atEnd()) {
      const QByteArray chunk = file.read(64 * 1024);
      // An empty chunk is an error only when the file reports one; otherwise the loop simply
      // reaches atEnd.
      if (chunk.isEmpty() && file.error() != QFileDevice::NoError)
        return reason("the download cannot be read");
      if (c->EVP_DigestVerifyUpdate(ctx.get(), chunk.constData(), static_cast<size_t>(chunk.size())) != 1) {
        return reason("verification failed");
      }
    }
    ok = c->EVP_DigestVerifyFinal(ctx.get(), sig, static_cast<size_t>(signature.size()));
  }
  if (ok != 1) return reason("the signature does not match");
  return true;
}

// Accepts 1 to 4 numbers of 1 to 9 digits each, which keeps every part below 10^9 and so inside
// quint32. Example: "1.2.0" gives [1,2,0]. "1..2", "1.2.", ".1" and "1.2.0\n" all give none.
// "1.2.3.4.5" fails at its fourth dot because parts already holds 3 values.
std::optional<std::vector<quint32>> FeedUpdater::parseVersion(const QString& text) {
  // Read by hand: a pattern's "$" also matches before a final line feed, and the version names
  // the download's file.
  std::vector<quint32> parts;
  quint32 value = 0;
  int digits = 0;
  for (const QChar c : text) {
    if (c >= QLatin1Char('0') && c <= QLatin1Char('9')) {
      if (++digits > 9) return std::nullopt;
      value = value * 10 + static_cast<quint32>(c.unicode() - u'0');
    } else if (c == QLatin1Char('.') && digits > 0 && parts.size() < 3) {
      parts.push_back(value);
      value = 0;
      digits = 0;
    } else {
      return std::nullopt;
    }
  }
  if (digits == 0) return std::nullopt;
  parts.push_back(value);
  return parts;
}

// Compares part by part over the longer length, padding with 0. For example, [1,2] against [1,2,0]
// gives 0, and [1,10] against [1,9] gives 1.
int FeedUpdater::compareVersions(const std::vector<quint32>& a, const std::vector<quint32>& b) {
  for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    const quint32 x = i < a.size() ? a[i] : 0;
    const quint32 y = i < b.size() ? b[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

QCoro::Task<std::optional<QByteArray>> FeedUpdater::_fetch(QUrl url, qint64 maxBytes, QString savePath) {
  // The manager and the reply live in the coroutine frame, so the lambdas below can capture locals
  // by reference until waitForFinished returns.
  QNetworkAccessManager nam;
  QNetworkRequest request(url);
  // NoLessSafeRedirectPolicy refuses a redirect from https to http; the final URL is also checked
  // after the transfer.
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
  // Qt's transfer timeout starts again with every byte that arrives: it ends a stalled transfer
  // and leaves a slow one alone.
  request.setTransferTimeout(static_cast<int>(options_.stallTimeout.count()));
  if (!options_.extraCaCertificates.isEmpty()) {
    QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
    ssl.addCaCertificates(options_.extraCaCertificates);
    request.setSslConfiguration(ssl);
  }
  std::unique_ptr<QFile> file;
  // With a save path the body goes to the file and is never collected in memory, so the returned
  // QByteArray is empty for a download.
  if (!savePath.isEmpty()) {
    file = std::make_unique<QFile>(savePath);
    if (!file->open(QIODevice::WriteOnly | QIODevice::Truncate)) {
      error_ = QStringLiteral("the download cannot be stored");
      co_return std::nullopt;
    }
  }
  QNetworkReply* reply = nam.get(request);
  // Without a bound the network thread reads on however far this thread falls behind.
  reply->setReadBufferSize(kReadBufferBytes);
  QByteArray body;
  qint64 total = 0;
  bool tooLarge = false;
  bool writeFailed = false;
  // A declared Content-Length above maxBytes aborts before any body arrives; the byte count in
  // readyRead catches an answer with no length or a false one.
  QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [&]() {
    const QVariant declared = reply->header(QNetworkRequest::ContentLengthHeader);
    if (declared.isValid() && declared.toLongLong() > maxBytes) {
      tooLarge = true;
      reply->abort();
    }
  });
  QObject::connect(reply, &QNetworkReply::readyRead, reply, [&]() {
    const QByteArray chunk = reply->readAll();
    total += chunk.size();
    if (total > maxBytes) {
      tooLarge = true;
      reply->abort();
      return;
    }
    if (file) {
      if (file->write(chunk) != chunk.size()) {
        writeFailed = true;
        reply->abort();
      }
    } else {
      body += chunk;
    }
  });
  // No limit on the whole: the transfer timeout ends a stalled one.
  co_await qCoro(reply).waitForFinished();
  // Takes ownership only after the transfer ends, so the reply is deleted when the coroutine
  // returns.
  std::unique_ptr<QNetworkReply> owned(reply);
  const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  if (file) file->close();
  // tooLarge and writeFailed are tested first because their own abort() also sets
  // OperationCanceledError, which would otherwise be reported as a stall.
  if (tooLarge) {
    error_ = QStringLiteral("the answer is too large");
  } else if (writeFailed) {
    error_ = QStringLiteral("the download cannot be stored");
  } else if (reply->error() == QNetworkReply::OperationCanceledError ||
             reply->error() == QNetworkReply::TimeoutError) {
    error_ = QStringLiteral("the transfer stalled (nothing arrived for %1 s)")
                 .arg(static_cast<double>(options_.stallTimeout.count()) / 1000.0);
  } else if (reply->error() != QNetworkReply::NoError) {
    error_ = reply->errorString();
  } else if (!isHttps(reply->url())) {
    error_ = QStringLiteral("the answer did not come over https");
  } else if (status != 200) {
    error_ = QStringLiteral("HTTP status %1").arg(status);
  } else {
    co_return body;
  }
  co_return std::nullopt;
}

// Any exception from the steps below ends in the catch at the bottom as a generic failed outcome.
QCoro::Task<> FeedUpdater::checkForUpdates() {
  try {
    outcome_ = Outcome::none;
    error_.clear();
    file_.clear();
    if (!isHttps(feed_)) {
      fail(Outcome::refused,
           QStringLiteral("The update address is not a secure (https) address; no update was downloaded."),
           S::of().updateCouldNotBeInstalled());
      co_return;
    }
    const QUrl feedUrl = feed_;
    const auto feedBody = co_await _fetch(feedUrl, kMaxFeedBytes, QString());
    if (!feedBody) {
      fail(Outcome::failed, QStringLiteral("The update information could not be read: ") + error_,
           S::of().updateCouldNotBeDownloaded());
      co_return;
    }
    // The parse is asked not to throw; a body that did not parse is rejected by the object check
    // that follows.
    const Json feed = Json::parse(feedBody->constBegin(), feedBody->constEnd(), nullptr, false);
    if (!feed.is_object() || !feed.contains("url") || !feed["url"].is_string()) {
      fail(Outcome::failed, QStringLiteral("The update information is malformed."),
           S::of().updateCouldNotBeInstalled());
      co_return;
    }
    const QUrl download(QString::fromStdString(feed["url"].get<std::string>()), QUrl::StrictMode);
    if (!isHttps(download)) {
      fail(Outcome::refused,
           QStringLiteral("The update download is not a secure (https) address; nothing was downloaded."),
           S::of().updateCouldNotBeInstalled());
      co_return;
    }
    // Only a program is run as the installer: the system would hand any other kind (a .bat, a
    // script) to the program registered for it.
    if (!QFileInfo(download.path()).fileName().endsWith(QLatin1String(".exe"), Qt::CaseInsensitive)) {
      fail(Outcome::refused,
           QStringLiteral("The update download is not an installer program (.exe); nothing was downloaded."));
      co_return;
    }
    // A signed installer of an older (or the same) version is still signed: only a newer one is
    // an update.
    const QString running = AppVersion::current();
    const auto runningVersion = parseVersion(running);
    // A missing or non-string "version" counts like an unparsable one: the update is refused as of
    // unknown version.
    const auto offered = feed.contains("version") && feed["version"].is_string()
                             ? parseVersion(QString::fromStdString(feed["version"].get<std::string>()))
                             : std::nullopt;
    if (!offered || !runningVersion) {
      fail(Outcome::refused, S::of().updateVersionUnknown());
      co_return;
    }
    if (compareVersions(*offered, *runningVersion) <= 0) {
      fail(Outcome::refused, S::of().updateVersionNotNewer(
                                 QString::fromStdString(feed["version"].get<std::string>()), running));
      co_return;
    }
    QByteArray signature;
    if (feed.contains("signature") && feed["signature"].is_string() &&
        feed["signature"].get_ref<const std::string&>().size() <= kMaxSignatureBytes) {
      const auto decoded =
          QByteArray::fromBase64Encoding(QByteArray::fromStdString(feed["signature"].get<std::string>()),
                                         QByteArray::AbortOnBase64DecodingErrors);
      if (decoded) signature = *decoded;
    }

    // Each download gets its own uniquely named folder under downloadRoot or the system temporary
    // folder.
    const QDir root(options_.downloadRoot.isEmpty() ? QDir::tempPath() : options_.downloadRoot);
    auto dir = std::make_shared<QTemporaryDir>(root.filePath(QStringLiteral("veltra-update-XXXXXX")));
    if (!dir->isValid()) {
      fail(Outcome::failed, QStringLiteral("The update could not be stored."),
           S::of().updateCouldNotBeInstalled());
      co_return;
    }
    // The folder must outlive this object because the installer runs detached from it, so it is
    // removed only by discard.
    dir->setAutoRemove(false);
    // A name of our own: the offered version holds only digits and dots.
    const QString offeredText = QString::fromStdString(feed["version"].get<std::string>());
    const QString path = dir->filePath(QStringLiteral("Veltra-%1-setup.exe").arg(offeredText));
    const auto downloaded = co_await _fetch(download, options_.maxDownloadBytes, path);
    // Removes the file first; rmdir only removes an empty directory.
    auto discard = [&]() {
      QFile::remove(path);
      QDir().rmdir(dir->path());
    };
    if (!downloaded) {
      discard();
      fail(Outcome::failed, QStringLiteral("The update could not be downloaded: ") + error_,
           S::of().updateCouldNotBeDownloaded());
      co_return;
    }
    const std::optional<QByteArray> key = options_.publicKey ? options_.publicKey() : std::nullopt;
    QString why;
    // A missing key or an empty signature is decided here, so verifyFile runs only when both are
    // present.
    if (!key || key->isEmpty()) {
      why = QStringLiteral("no update key");
    } else if (signature.isEmpty()) {
      why = QStringLiteral("the update has no valid signature");
    }
    if (!why.isEmpty() || !verifyFile(path, signature, *key, &why)) {
      discard();
      fail(Outcome::badSignature,
           QStringLiteral("The downloaded update could not be verified (") + why +
               QStringLiteral(") and was deleted."),
           S::of().updateCouldNotBeVerified());
      co_return;
    }
    // The signature covers the bytes, not what they are: an older signed installer offered as
    // a newer one, or a signed file of another platform, would pass it.
    if (options_.installerVersion) {
      const std::optional<QString> stated = options_.installerVersion(path);
      // Only the part before '+' is compared, so "1.3.0+7" is read as "1.3.0".
      const QString own = stated ? stated->trimmed().section(QLatin1Char('+'), 0, 0) : QString();
      const auto ownVersion = parseVersion(own);
      QString wrong;
      if (!ownVersion) {
        wrong = QStringLiteral(
                    "The downloaded update states no version of its own, so it is not the offered %1; it was "
                    "deleted.")
                    .arg(offeredText);
      } else if (compareVersions(*ownVersion, *offered) != 0) {
        wrong = QStringLiteral("The downloaded update is version %1, not the offered %2; it was deleted.")
                    .arg(own, offeredText);
      } else if (compareVersions(*ownVersion, *runningVersion) <= 0) {
        wrong = QStringLiteral(
                    "The downloaded update is version %1, not newer than the running %2; it was deleted.")
                    .arg(own, running);
      }
      if (!wrong.isEmpty()) {
        discard();
        fail(Outcome::refused, wrong);
        co_return;
      }
    }
    // The path is recorded before the install call, so it is kept even when starting the installer
    // fails.
    file_ = path;
    if (options_.install && !options_.install(path)) {
      fail(Outcome::failed, QStringLiteral("The verified update could not be started."),
           S::of().updateCouldNotBeInstalled());
      co_return;
    }
    outcome_ = Outcome::handedOn;
    AppLogger::info(QStringLiteral("update verified and handed to the installer"));
#ifndef _WIN32
    if (options_.report) options_.report(QStringLiteral("The update is downloaded and verified: ") + path);
#endif
  } catch (...) {
    fail(Outcome::failed, QStringLiteral("The update failed."), S::of().updateCouldNotBeInstalled());
  }
}

}  // namespace veltra
