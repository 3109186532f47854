// The updater over a loopback HTTPS feed, with key pairs made by the test.
#include "stream_server.h"

#include "common/app_version.h"
#include "generated/l10n.h"
#include "services/updater/feed_updater.h"

#include "veltra/local_backend/local_backend.h"
#include "veltra/local_backend/test_tls.h"
#include "veltra/test/qt_async.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTimer>

#include <nlohmann/json.hpp>

#include <thread>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <map>
#include <memory>

using namespace veltra;
using namespace veltra::test;
using localbackend::LocalBackend;
using localbackend::Reply;

namespace {

// Wraps a generated key pair. The shared_ptr frees it with EVP_PKEY_free once the last copy is
// gone, so copies of a Key share one key.
struct Key {
  std::shared_ptr<EVP_PKEY> pkey;
  // Writes the public half as PEM into a memory BIO and copies the bytes out before freeing the
  // BIO, because the data pointer belongs to the BIO.
  QByteArray publicPem() const {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(bio, pkey.get());
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    QByteArray pem(data, static_cast<int>(n));
    BIO_free(bio);
    return pem;
  }
  // Signs with SHA-256 in two passes. The first call, with a null buffer, reports the maximum
  // length; the second writes the signature and sets len to its real size.
  QByteArray sign(const QByteArray& data) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, pkey.get());
    size_t len = 0;
    EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(data.constData()), data.size());
    QByteArray sig(static_cast<int>(len), '\0');
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(data.constData()), data.size());
    // ECDSA signatures are DER-encoded and vary in length, so the buffer is cut to the size the
    // second call reported.
    sig.resize(static_cast<int>(len));
    EVP_MD_CTX_free(ctx);
    return sig;
  }
};

constexpr qint64 kMiB = 1024 * 1024;

// The process's peak resident memory (VmHWM), reset to the current size before a measure.
void resetPeakMemory() {
  // Writing 5 to clear_refs makes the kernel reset the peak resident size to the current one. If
  // the file cannot be opened, the peak is simply left as it was.
  QFile clear(QStringLiteral("/proc/self/clear_refs"));
  if (clear.open(QIODevice::WriteOnly)) clear.write("5");
}
qint64 peakMemory() {
  QFile status(QStringLiteral("/proc/self/status"));
  if (!status.open(QIODevice::ReadOnly)) return -1;
  for (const QByteArray& line : status.readAll().split('\n')) {
    // The line reads like "VmHWM:   123456 kB". The text after the label is trimmed, its first
    // word is read as kB and multiplied by 1024 to give bytes; -1 means no reading was possible.
    if (line.startsWith("VmHWM:")) return line.mid(6).trimmed().split(' ').first().toLongLong() * 1024;
  }
  return -1;
}

// "EC" gives a P-256 key; any other type string gives a 2048-bit RSA key.
Key makeKey(const char* type) {
  EVP_PKEY* k = std::string(type) == "EC"
                    ? EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")
                    : EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048));
  return Key{std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free)};
}

class FeedUpdaterTest : public ::testing::Test {
 protected:
  // The TLS material and the keys are made once per suite and shared by every test. The TLS files
  // are created under the temporary directory's path.
  static void SetUpTestSuite() {
    tlsDir_ = new QTemporaryDir();
    tls_ = new localbackend::TestTls(*localbackend::makeTestTls(tlsDir_->path()));
    signing_ = new Key(makeKey("EC"));
    other_ = new Key(makeKey("EC"));
  }
  static void TearDownTestSuite() {
    delete tls_;
    delete tlsDir_;
    delete signing_;
    delete other_;
  }
  void SetUp() override {
    // The feeds offer 1.2.0: a version older than that runs.
    AppVersion::resetForTesting();
    AppVersion::setReaderForTesting([] { return std::optional<std::string>("1.1.0+300"); });
    backend_ = std::make_unique<LocalBackend>();
    // Each test gets a fresh backend with its own HTTPS origin served with the suite's
    // certificate. origin_ is the base for the feed and download URLs.
    origin_ = backend_->addHttpsOrigin(tls_->cert, tls_->key);
    // The body is 18 + 200000 = 200018 bytes, well above the 1000-byte cap one test sets.
    installer_ = QByteArray("MZ fake installer ") + QByteArray(200000, 'x');
    backend_->setHandler("GET", "/setup.exe", [this](const auto&) {
      return Reply{200, installer_, "application/octet-stream"};
    });
  }
  void TearDown() override { AppVersion::resetForTesting(); }

  // The feed names the download and its signature (base64, as given).
  void serveFeed(const QByteArray& feed) {
    // The feed is captured by value, so the handler keeps serving this body until a later call
    // replaces it.
    backend_->setHandler("GET", "/feed.json", [feed](const auto&) { return Reply{200, feed}; });
  }
  // A feed with any JSON value as its version (nothing: no "version" member).
  static QByteArray feedOf(const std::optional<nlohmann::json>& version, const QString& url,
                           const QByteArray& sig) {
    // ordered_json keeps members in insertion order, so the dump reads version, url, signature.
    nlohmann::ordered_json feed = nlohmann::ordered_json::object();
    if (version) feed["version"] = *version;
    feed["url"] = url.toStdString();
    feed["signature"] = sig.toStdString();
    return QByteArray::fromStdString(feed.dump());
  }
  // Builds the feed as raw text offering 1.2.0. The URL and signature are pasted in without
  // escaping, so they must not contain quotes. With no URL given, the download is the backend's
  // /setup.exe.
  QByteArray feedWith(const QByteArray& signatureBase64, const QString& url = {}) const {
    const QString download = url.isEmpty() ? origin_.toString() + QStringLiteral("/setup.exe") : url;
    return QByteArray(R"({"version":"1.2.0","url":")") + download.toUtf8() + R"(","signature":")" +
           signatureBase64 + R"("})";
  }

  // Each updater trusts the given key's public PEM and records reports in reports_. Instead of
  // running an installer, it reads the handed file into handed_ and answers true.
  // installerVersion_ is copied as it stands at this call, so tests must set it before making the
  // updater.
  std::unique_ptr<FeedUpdater> updater(const Key& key) {
    FeedUpdater::Options options;
    const QByteArray pem = key.publicPem();
    options.publicKey = [pem] { return std::optional<QByteArray>(pem); };
    options.report = [this](const QString& t) { reports_.push_back(t); };
    options.install = [this](const QString& path) {
      QFile f(path);
      f.open(QIODevice::ReadOnly);
      handed_.push_back({path, f.readAll()});
      return true;
    };
    options.installerVersion = installerVersion_;
    options.extraCaCertificates = {tls_->ca};
    options.downloadRoot = downloads_.path();
    return std::make_unique<FeedUpdater>(options);
  }

  void run(FeedUpdater& u, const QUrl& feed) {
    // Sets the feed URL first, then runs the check with a 60-second bound; runTask awaits each
    // step in turn.
    runTask(u.setFeedUrl(feed));
    runTask(u.checkForUpdates(), std::chrono::seconds(60));
  }

  // These are suite-wide raw pointers, created in SetUpTestSuite and deleted in TearDownTestSuite.
  static inline QTemporaryDir* tlsDir_ = nullptr;
  static inline localbackend::TestTls* tls_ = nullptr;
  static inline Key* signing_ = nullptr;
  static inline Key* other_ = nullptr;
  // Each test downloads into its own temporary directory, so tests can check that nothing is left
  // in it.
  QTemporaryDir downloads_;
  std::unique_ptr<LocalBackend> backend_;
  QUrl origin_;
  QByteArray installer_;
  std::vector<QString> reports_;
  std::vector<std::pair<QString, QByteArray>> handed_;
  // Stands in for the version block of the Windows installer; empty: not checked, as on Linux.
  std::function<std::optional<QString>(const QString&)> installerVersion_;
};

}  // namespace

TEST_F(FeedUpdaterTest, AGoodSignatureIsVerifiedAndHandedOn) {
  // The signature is base64 of a signature over exactly the served installer bytes, made with the
  // key the updater trusts.
  serveFeed(feedWith(signing_->sign(installer_).toBase64()));
  auto u = updater(*signing_);
  run(*u, origin_.toString() + "/feed.json");
  EXPECT_EQ(u->lastOutcome(), FeedUpdater::Outcome::handedOn) << u->lastError().toStdString();
  ASSERT_EQ(handed_.size(), 1u);
  EXPECT_EQ(handed_[0].second, installer_);
  EXPECT_TRUE(QFileInfo(handed_[0].first).isAbsolute());
  // The installer is saved in a per-download directory with the prefix checked here, under
  // downloadRoot. Its file name is built from the offered version, not taken from the URL.
  EXPECT_TRUE(handed_[0].first.startsWith(downloads_.path() + QStringLiteral("/veltra-update-")));
  EXPECT_TRUE(handed_[0].first.endsWith(QStringLiteral("/Veltra-1.2.0-setup.exe")))
      << handed_[0].first.toStdString();

  // An RSA key serves as well.
  const Key rsa = makeKey("RSA");
  // The RSA run reuses the backend. handed_ is cleared so the size check below sees only this run.
  handed_.clear();
  serveFeed(feedWith(rsa.sign(installer_).toBase64()));
  auto r = updater(rsa);
  run(*r, origin_.toString() + "/feed.json");
  EXPECT_EQ(r->lastOutcome(), FeedUpdater::Outcome::handedOn) << r->lastError().toStdString();
  ASSERT_EQ(handed_.size(), 1u);
}

// The signature covers the bytes only: an older signed installer offered under a newer version,
// or a signed file of another platform, must not be handed on.
TEST_F(FeedUpdaterTest, ARollbackInstallerWhoseOwnVersionIsNotTheOfferedOneIsRefusedAndDeleted) {
  // Build 317 of 1.1.0 still runs below the offered 1.2.0, so in this test only the installer's
  // own version can cause a refusal.
  AppVersion::resetForTesting();
  AppVersion::setReaderForTesting([] { return std::optional<std::string>("1.1.0+317"); });
  serveFeed(feedWith(signing_->sign(installer_).toBase64()));
  struct Case {
    std::optional<QString> own;
    bool accepted;
  };
  // Accepted forms are the same three numbers, a trailing fourth zero, and surrounding spaces with
  // a +build suffix. Refused forms are other versions, no version block, an empty text, a
  // pre-release tag and a leading plus.
  const Case cases[] = {
      {QStringLiteral("1.2.0"), true},
      {QStringLiteral("1.2.0.0"), true},
      {QStringLiteral(" 1.2.0+20260814 "), true},
      {QStringLiteral("1.1.0"), false},
      {QStringLiteral("1.0.3"), false},
      {QStringLiteral("1.2.1"), false},
      {QStringLiteral("2.0.0"), false},
      {std::nullopt, false},
      {QString(), false},
      {QStringLiteral("1.2.0-beta"), false},
      {QStringLiteral("+1.2.0"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.own ? c.own->toStdString() : std::string("no version block"));
    reports_.clear();
    handed_.clear();
    std::vector<QString> asked;
    // The stub records every path it is asked about, so the test can confirm one query per run and
    // that the handed path is the queried one.
    installerVersion_ = [&asked, own = c.own](const QString& path) {
      asked.push_back(path);
      return own;
    };
    auto u = updater(*signing_);
    run(*u, origin_.toString() + "/feed.json");
    ASSERT_EQ(asked.size(), 1u);
    if (c.accepted) {
      EXPECT_EQ(u->lastOutcome(), FeedUpdater::Outcome::handedOn) << u->lastError().toStdString();
      ASSERT_EQ(handed_.size(), 1u);
      EXPECT_EQ(handed_[0].first, asked[0]);
      // Accepted files are removed by hand, since a handed-on installer stays on disk.
      QFile::remove(handed_[0].first);
    } else {
      EXPECT_EQ(u->lastOutcome(), FeedUpdater::Outcome::refused) << u->lastError().toStdString();
      EXPECT_TRUE(handed_.empty());
      // Both the refused file and its per-download directory are gone.
      EXPECT_FALSE(QFileInfo::exists(asked[0]));
      EXPECT_FALSE(QFileInfo::exists(QFileInfo(asked[0]).path()));
      ASSERT_EQ(reports_.size(), 1u);
      // The report names the offered version.
      EXPECT_TRUE(reports_[0].contains(QStringLiteral("1.2.0"))) << reports_[0].toStdString();
    }
  }
  // Cleared so that later tests run without an installer version check.
  installerVersion_ = nullptr;
  AppVersion::resetForTesting();
}

// The feed's file name is not kept: a "setup.bat" would run through the command shell.
TEST_F(FeedUpdaterTest, TheInstallerIsSavedUnderANameOfTheClientsAndOnlyAnExeIsTaken) {
  const QByteArray sig = signing_->sign(installer_).toBase64();
  struct Case {
    QString path;
    bool accepted;
  };
  // The last path segment must end in .exe, in any letter case. A query string is ignored, but a
  // trailing slash, another final extension, or a .exe that appears only after ? or # is refused.
  const Case cases[] = {
      {QStringLiteral("/dl/Setup.EXE"), true},
      {QStringLiteral("/setup.exe?name=x.bat"), true},
      {QStringLiteral("/setup.bat"), false},
      {QStringLiteral("/setup.exe.bat"), false},
      {QStringLiteral("/setup.cmd"), false},
      {QStringLiteral("/Veltra.msi"), false},
      {QStringLiteral("/setup"), false},
      {QStringLiteral("/setup.exe/"), false},
      {QStringLiteral("/setup.bat?x=.exe"), false},
      {QStringLiteral("/setup.ps1#.exe"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.toStdString());
    // The handler is registered on the URL's path alone, so a query or fragment does not change
    // the route the journal counts.
    const QString route = QUrl(c.path).path();
    backend_->setHandler("GET", route, [this](const auto&) {
      return Reply{200, installer_, "application/octet-stream"};
    });
    reports_.clear();
    handed_.clear();
    backend_->clearJournal();
    serveFeed(feedWith(sig, origin_.toString() + c.path));
    auto u = updater(*signing_);
    run(*u, origin_.toString() + "/feed.json");
    if (c.accepted) {
      EXPECT_EQ(u->lastOutcome(), FeedUpdater::Outcome::handedOn) << u->lastError().toStdString();
      ASSERT_EQ(handed_.size(), 1u);
      // The saved name is always the client's own, whatever name the URL carried.
      EXPECT_EQ(QFileInfo(handed_[0].first).fileName(), QStringLiteral("Veltra-1.2.0-setup.exe"));
      EXPECT_EQ(handed_[0].second, installer_);
    } else {
      EXPECT_EQ(u->lastOutcome(), FeedUpdater::Outcome::refused) << u->lastError().toStdString();
      EXPECT_TRUE(handed_.empty());
      // A refused name is rejected from the feed alone, before any request to the download route.
      EXPECT_EQ(backend_->count(route), 0);
      ASSERT_EQ(reports_.size(), 1u);
      EXPECT_TRUE(reports_[0].endsWith("nothing was downloaded.")) << reports_[0].toStdString();
    }
  }
}

TEST_F(FeedUpdaterTest, BadMissingTruncatedOrForeignSignaturesDeleteTheDownload) {
  const QByteArray good = signing_->sign(installer_);
  QByteArray flipped = good;
  // Flipping the lowest bit of one middle byte keeps the length but breaks the signature.
  flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x01);
  // Each case is base64 of a signature that does not match the installer and trusted key, or text
  // that is not base64 at all. Every case must end in badSignature.
  const std::pair<const char*, QByteArray> cases[] = {
      {"bad signature", flipped.toBase64()},
      {"signature of other bytes", signing_->sign("something else").toBase64()},
      {"missing signature", ""},
      {"truncated signature", good.left(good.size() / 2).toBase64()},
      {"wrong key", other_->sign(installer_).toBase64()},
      {"not base64", "@@@not-base64@@@"},
  };
  for (const auto& [what, signature] : cases) {
    SCOPED_TRACE(what);
    reports_.clear();
    serveFeed(feedWith(signature));
    auto u = updater(*signing_);
    run(*u, origin_.toString() + "/feed.json");
    EXPECT_EQ(u->lastOutcome(), FeedUpdater::Outcome::badSignature);
    EXPECT_TRUE(handed_.empty());
    EXPECT_TRUE(u->lastFile().isEmpty());
    ASSERT_EQ(reports_.size(), 1u);
    EXPECT_TRUE(reports_[0].contains(QStringLiteral("could not be verified"))) << reports_[0].toStdString();
    // The installer is fetched exactly once in every case, so verification fails only after the
    // bytes have arrived.
    EXPECT_EQ(backend_->count("/setup.exe"), 1);
    backend_->clearJournal();
  }
  // Nothing of those downloads is left behind.
  EXPECT_TRUE(QDir(downloads_.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty());
}

TEST_F(FeedUpdaterTest, InsecureOrBrokenFeedsDownloadNothing) {
  // A plain HTTP origin on the same backend, for the insecure feed and insecure download cases.
  const QUrl httpOrigin = backend_->addHttpOrigin();
  const QByteArray sig = signing_->sign(installer_).toBase64();
  struct Case {
    const char* what;
    QString feedUrl;
    QByteArray feed;
    FeedUpdater::Outcome outcome;
  };
  // Bad addresses or schemes for the feed or the download are refused, and unreadable feeds fail.
  // In no case may the installer route be requested.
  const Case cases[] = {
      {"http feed", httpOrigin.toString() + "/feed.json", feedWith(sig), FeedUpdater::Outcome::refused},
      {"empty feed address", QString(), feedWith(sig), FeedUpdater::Outcome::refused},
      {"javascript feed", QStringLiteral("javascript:alert(1)"), feedWith(sig),
       FeedUpdater::Outcome::refused},
      {"http download", origin_.toString() + "/feed.json",
       feedWith(sig, httpOrigin.toString() + "/setup.exe"), FeedUpdater::Outcome::refused},
      {"file download", origin_.toString() + "/feed.json",
       feedWith(sig, QStringLiteral("file:///etc/passwd")), FeedUpdater::Outcome::refused},
      {"malformed feed", origin_.toString() + "/feed.json", QByteArray("{not json"),
       FeedUpdater::Outcome::failed},
      {"feed without url", origin_.toString() + "/feed.json", QByteArray(R"({"signature":"x"})"),
       FeedUpdater::Outcome::failed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reports_.clear();
    backend_->clearJournal();
    serveFeed(c.feed);
    auto u = updater(*signing_);
    run(*u, QUrl(c.feedUrl));
    EXPECT_EQ(u->lastOutcome(), c.outcome);
    EXPECT_FALSE(reports_.empty());
    EXPECT_EQ(backend_->count("/setup.exe"), 0);
    EXPECT_TRUE(handed_.empty());
  }

  // A download larger than the bound is cut off and deleted.
  serveFeed(feedWith(sig));
  // A separate updater with no report or install hooks and a 1000-byte cap, below the installer's
  // 200018 bytes.
  FeedUpdater::Options options;
  options.publicKey = [] { return std::optional<QByteArray>(signing_->publicPem()); };
  options.extraCaCertificates = {tls_->ca};
  options.maxDownloadBytes = 1000;
  options.downloadRoot = downloads_.path();
  FeedUpdater small(options);
  run(small, origin_.toString() + "/feed.json");
  EXPECT_EQ(small.lastOutcome(), FeedUpdater::Outcome::failed);
  EXPECT_TRUE(small.lastError().contains(QStringLiteral("too large"))) << small.lastError().toStdString();
  // The partial file is deleted along with its directory.
  EXPECT_TRUE(QDir(downloads_.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty());
}

TEST_F(FeedUpdaterTest, DowngradeAVersionAtOrBelowTheRunningOneIsRefusedBeforeAnyDownload) {
  AppVersion::resetForTesting();
  // With 1.2.0 build 317 running, only a strictly higher offered version may download.
  AppVersion::setReaderForTesting([] { return std::optional<std::string>("1.2.0+317"); });
  const QByteArray sig = signing_->sign(installer_).toBase64();
  const QString download = origin_.toString() + QStringLiteral("/setup.exe");
  struct Case {
    std::optional<nlohmann::json> version;
    bool accepted;
  };
  const Case cases[] = {
      {"1.2.1", true},
      {"1.10.0", true},
      {"2", true},
      {"1.2.0.1", true},
      {"1.2.0", false},
      {"1.2", false},
      {"1.2.0.0", false},
      {"1.1.9", false},
      {"0.9.99", false},
      {std::nullopt, false},
      {"", false},
      {"1.3.0-rc1", false},
      {"v1.3", false},
      {"1..3", false},
      {130, false},
      {nlohmann::json::array({1, 3}), false},
      {"99999999999999999999.0", false},
      // Read strictly: nothing around or between the numbers, as the installer's own version.
      {"1.3.0\n", false},
      {"1.3.0\r\n", false},
      {" 1.3.0", false},
      {"1.3.0\t", false},
      {"1.3.0.", false},
      {".1.3", false},
      {"1.3.0.0.1", false},
      {"\xef\xbc\x91.3", false},  // a full-width digit one
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version ? c.version->dump() : std::string("no version"));
    reports_.clear();
    handed_.clear();
    backend_->clearJournal();
    serveFeed(feedOf(c.version, download, sig));
    auto u = updater(*signing_);
    run(*u, origin_.toString() + "/feed.json");
    if (c.accepted) {
      EXPECT_EQ(u->lastOutcome(), FeedUpdater::Outcome::handedOn) << u->lastError().toStdString();
      EXPECT_EQ(handed_.size(), 1u);
    } else {
      EXPECT_EQ(u->lastOutcome(), FeedUpdater::Outcome::refused) << u->lastError().toStdString();
      // Refused on the feed alone: the installer route is never requested.
      EXPECT_EQ(backend_->count("/setup.exe"), 0);
      EXPECT_TRUE(handed_.empty());
      ASSERT_EQ(reports_.size(), 1u);
      EXPECT_TRUE(reports_[0].endsWith("nothing was downloaded.")) << reports_[0].toStdString();
    }
  }
  AppVersion::resetForTesting();
}

TEST_F(FeedUpdaterTest, ABodyOverTheCapIsRefusedWithBoundedMemoryWithAndWithoutContentLength) {
  EXPECT_EQ(FeedUpdater::defaultOptions().maxDownloadBytes, 512 * kMiB);  // the cap of the application
  // The test's cap is smaller, the body many times over it: without bounds the process would
  // hold far more than the cap.
  constexpr qint64 kCap = 64 * kMiB;
  // A separate TLS server whose body is set by a plan, so bodies of gigabytes need not be stored
  // anywhere.
  test::StreamServer stream(tls_->cert, tls_->key);
  serveFeed(feedWith(signing_->sign(installer_).toBase64(), stream.url("/big.exe").toString()));
  struct Case {
    const char* what;
    test::StreamServer::Mode mode;
    qint64 bytes;
  };
  const Case cases[] = {
      {"declared 2 GiB", test::StreamServer::Mode::declaredLength, 2048 * kMiB},
      {"no length, 1 GiB", test::StreamServer::Mode::undeclared, 1024 * kMiB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case's body lies far above the 64 MiB cap. The sent counter restarts so the
    // declared-length case can measure what went out.
    stream.setPlan({c.mode, c.bytes});
    stream.resetSent();
    FeedUpdater::Options options;
    options.publicKey = [] { return std::optional<QByteArray>(signing_->publicPem()); };
    options.extraCaCertificates = {tls_->ca};
    options.maxDownloadBytes = kCap;
    options.downloadRoot = downloads_.path();
    FeedUpdater u(options);
    // A busy interface thread (drawing, other work) falls behind the network thread.
    QTimer busy;
    // Every 5 ms the timer blocks the thread for 10 ms. This keeps the event loop behind the
    // incoming data, so unread data piles up unless the download is bounded.
    QObject::connect(&busy, &QTimer::timeout,
                     [] { std::this_thread::sleep_for(std::chrono::milliseconds(10)); });
    busy.start(5);
    // The peak is reset right before the run, so it measures this case alone.
    resetPeakMemory();
    run(u, origin_.toString() + "/feed.json");
    busy.stop();
    const qint64 peak = peakMemory();
    EXPECT_EQ(u.lastOutcome(), FeedUpdater::Outcome::failed);
    EXPECT_TRUE(u.lastError().contains(QStringLiteral("too large"))) << u.lastError().toStdString();
    ASSERT_GT(peak, 0);
    // The bound allows the cap plus 64 MiB for the rest of the process: with the 64 MiB cap, peak
    // memory must stay under 128 MiB.
    EXPECT_LT(peak, kCap + 64 * kMiB) << "peak resident " << peak / kMiB << " MiB";
    if (c.mode == test::StreamServer::Mode::declaredLength) {
      // Refused on its headers: only what the socket buffers took went out.
      EXPECT_LT(stream.sent(), 16 * kMiB) << stream.sent() / kMiB << " MiB sent";
    }
    EXPECT_TRUE(QDir(downloads_.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty());
  }
}

TEST_F(FeedUpdaterTest, ASlowDownloadGoesOnWhileAStalledOneTimesOut) {
  test::StreamServer stream(tls_->cert, tls_->key);
  // A 400 ms stall timeout for both updaters made below.
  const std::chrono::milliseconds stall{400};
  const auto options = [&] {
    FeedUpdater::Options o;
    o.publicKey = [] { return std::optional<QByteArray>(signing_->publicPem()); };
    o.report = [this](const QString& t) { reports_.push_back(t); };
    o.install = [this](const QString& path) {
      handed_.push_back({path, {}});
      return true;
    };
    o.extraCaCertificates = {tls_->ca};
    o.downloadRoot = downloads_.path();
    o.stallTimeout = stall;
    return o;
  };
  // Longer in all than any fixed limit built from the stall time, but never quiet for long.
  constexpr int kChunk = 16 * 1024;
  constexpr int kChunks = 60;
  const QByteArray body(kChunk * kChunks, 'x');
  serveFeed(feedWith(signing_->sign(body).toBase64(), stream.url("/slow.exe").toString()));
  stream.setPlan({test::StreamServer::Mode::slow, body.size(), 0, kChunk, std::chrono::milliseconds(100)});
  FeedUpdater slow(options());
  QElapsedTimer clock;
  clock.start();
  run(slow, origin_.toString() + "/feed.json");
  // More than 5.5 s shows that no overall time limit cut the transfer.
  EXPECT_GT(clock.elapsed(), 5500);
  EXPECT_EQ(slow.lastOutcome(), FeedUpdater::Outcome::handedOn) << slow.lastError().toStdString();
  EXPECT_EQ(handed_.size(), 1u);

  // A transfer that goes quiet halfway ends after the stall time, not after a long limit.
  handed_.clear();
  serveFeed(feedWith(signing_->sign(body).toBase64(), stream.url("/stalled.exe").toString()));
  // This plan sends part of a body and then goes quiet.
  stream.setPlan({test::StreamServer::Mode::stall, 100 * 1024, 1024 * 1024});
  FeedUpdater stalled(options());
  clock.restart();
  run(stalled, origin_.toString() + "/feed.json");
  // Well under 4 s: the quiet gap ends the transfer, not a total time limit.
  EXPECT_LT(clock.elapsed(), 4000);
  EXPECT_EQ(stalled.lastOutcome(), FeedUpdater::Outcome::failed);
  EXPECT_TRUE(stalled.lastError().contains(QStringLiteral("stalled"))) << stalled.lastError().toStdString();
  EXPECT_TRUE(handed_.empty());
  // Only the verified slow download is left.
  const QStringList left = QDir(downloads_.path()).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
  // The slow download's file stays, because this install hook only records the path and never
  // removes anything.
  ASSERT_EQ(left.size(), 1);
  EXPECT_EQ(QDir(downloads_.path() + "/" + left[0]).entryList(QDir::Files),
            QStringList{"Veltra-1.2.0-setup.exe"});
}

// A failure reaches the user in the interface's language with what to do about it; the detail
// (the host, the reason) stays in lastError and the log, in English.
TEST_F(FeedUpdaterTest, AFailureIsShownInTheUsersLanguageWithWhatToDo) {
  // Each case pairs a member function of S, which returns the text expected in the report, with an
  // English fragment expected in lastError.
  struct Case {
    const char* what;
    QString (S::*shown)() const;
    const char* detail;
  };
  const Case cases[] = {
      {"feed host not reachable", &S::updateCouldNotBeDownloaded, "The update information could not be read"},
      {"bad signature", &S::updateCouldNotBeVerified, "could not be verified"},
  };
  // The English texts are read first, so each language run can check that its report differs from
  // them in every language but English.
  S::load(LocaleTag{"en", std::nullopt, std::nullopt});
  std::map<std::string, QString> english;
  for (const Case& c : cases) english[c.what] = (S::of().*c.shown)();
  for (const char* lang : {"en", "ar", "de"}) {
    S::load(LocaleTag{lang, std::nullopt, std::nullopt});
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(lang) + " " + c.what);
      reports_.clear();
      auto u = updater(*signing_);
      if (std::string(c.what) == "bad signature") {
        serveFeed(feedWith(other_->sign(installer_).toBase64()));
        run(*u, origin_.toString() + "/feed.json");
      } else {
        // Nothing listens there: the feed cannot be fetched.
        run(*u, QUrl(QStringLiteral("https://127.0.0.1:1/feed.json")));
      }
      ASSERT_EQ(reports_.size(), 1u);
      EXPECT_EQ(reports_[0], (S::of().*c.shown)());
      // The report equals the English text only when the language is English.
      EXPECT_EQ(reports_[0] == english[c.what], std::string(lang) == "en")
          << "not in the interface's language";
      EXPECT_TRUE(u->lastError().contains(QString::fromLatin1(c.detail))) << u->lastError().toStdString();
    }
  }
  // Loaded again so later tests run with English.
  S::load(LocaleTag{"en", std::nullopt, std::nullopt});
}
