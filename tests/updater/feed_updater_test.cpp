// The updater over a loopback HTTPS feed, with key pairs made by the test.
#include "services/updater/feed_updater.h"

#include "veltra/local_backend/local_backend.h"
#include "veltra/local_backend/test_tls.h"
#include "veltra/test/qt_async.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>

using namespace veltra;
using namespace veltra::test;
using localbackend::LocalBackend;
using localbackend::Reply;

namespace {

struct Key {
  std::shared_ptr<EVP_PKEY> pkey;
  QByteArray publicPem() const {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(bio, pkey.get());
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    QByteArray pem(data, static_cast<int>(n));
    BIO_free(bio);
    return pem;
  }
  QByteArray sign(const QByteArray& data) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, pkey.get());
    size_t len = 0;
    EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(data.constData()), data.size());
    QByteArray sig(static_cast<int>(len), '\0');
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(data.constData()), data.size());
    sig.resize(static_cast<int>(len));
    EVP_MD_CTX_free(ctx);
    return sig;
  }
};

Key makeKey(const char* type) {
  EVP_PKEY* k = std::string(type) == "EC" ? EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")
                                          : EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048));
  return Key{std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free)};
}

class FeedUpdaterTest : public ::testing::Test {
 protected:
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
    backend_ = std::make_unique<LocalBackend>();
    origin_ = backend_->addHttpsOrigin(tls_->cert, tls_->key);
    installer_ = QByteArray("MZ fake installer ") + QByteArray(200000, 'x');
    backend_->setHandler("GET", "/setup.exe", [this](const auto&) {
      return Reply{200, installer_, "application/octet-stream"};
    });
  }

  // The feed names the download and its signature (base64, as given).
  void serveFeed(const QByteArray& feed) {
    backend_->setHandler("GET", "/feed.json", [feed](const auto&) { return Reply{200, feed}; });
  }
  QByteArray feedWith(const QByteArray& signatureBase64, const QString& url = {}) const {
    const QString download = url.isEmpty() ? origin_.toString() + QStringLiteral("/setup.exe") : url;
    return QByteArray(R"({"version":"1.2.0","url":")") + download.toUtf8() + R"(","signature":")" + signatureBase64 +
           R"("})";
  }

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
    options.extraCaCertificates = {tls_->ca};
    options.downloadRoot = downloads_.path();
    return std::make_unique<FeedUpdater>(options);
  }

  void run(FeedUpdater& u, const QUrl& feed) {
    runTask(u.setFeedUrl(feed));
    runTask(u.checkForUpdates(), std::chrono::seconds(60));
  }

  static inline QTemporaryDir* tlsDir_ = nullptr;
  static inline localbackend::TestTls* tls_ = nullptr;
  static inline Key* signing_ = nullptr;
  static inline Key* other_ = nullptr;
  QTemporaryDir downloads_;
  std::unique_ptr<LocalBackend> backend_;
  QUrl origin_;
  QByteArray installer_;
  std::vector<QString> reports_;
  std::vector<std::pair<QString, QByteArray>> handed_;
};

}  // namespace

TEST_F(FeedUpdaterTest, AGoodSignatureIsVerifiedAndHandedOn) {
  serveFeed(feedWith(signing_->sign(installer_).toBase64()));
  auto u = updater(*signing_);
  run(*u, origin_.toString() + "/feed.json");
  EXPECT_EQ(u->lastOutcome(), FeedUpdater::Outcome::handedOn) << u->lastError().toStdString();
  ASSERT_EQ(handed_.size(), 1u);
  EXPECT_EQ(handed_[0].second, installer_);
  EXPECT_TRUE(QFileInfo(handed_[0].first).isAbsolute());
  EXPECT_TRUE(handed_[0].first.startsWith(downloads_.path() + QStringLiteral("/veltra-update-")));
  EXPECT_TRUE(handed_[0].first.endsWith(QStringLiteral("/setup.exe")));

  // An RSA key serves as well.
  const Key rsa = makeKey("RSA");
  handed_.clear();
  serveFeed(feedWith(rsa.sign(installer_).toBase64()));
  auto r = updater(rsa);
  run(*r, origin_.toString() + "/feed.json");
  EXPECT_EQ(r->lastOutcome(), FeedUpdater::Outcome::handedOn) << r->lastError().toStdString();
  ASSERT_EQ(handed_.size(), 1u);
}

TEST_F(FeedUpdaterTest, BadMissingTruncatedOrForeignSignaturesDeleteTheDownload) {
  const QByteArray good = signing_->sign(installer_);
  QByteArray flipped = good;
  flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x01);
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
    EXPECT_EQ(backend_->count("/setup.exe"), 1);
    backend_->clearJournal();
  }
  // Nothing of those downloads is left behind.
  EXPECT_TRUE(QDir(downloads_.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty());
}

TEST_F(FeedUpdaterTest, InsecureOrBrokenFeedsDownloadNothing) {
  const QUrl httpOrigin = backend_->addHttpOrigin();
  const QByteArray sig = signing_->sign(installer_).toBase64();
  struct Case {
    const char* what;
    QString feedUrl;
    QByteArray feed;
    FeedUpdater::Outcome outcome;
  };
  const Case cases[] = {
      {"http feed", httpOrigin.toString() + "/feed.json", feedWith(sig), FeedUpdater::Outcome::refused},
      {"empty feed address", QString(), feedWith(sig), FeedUpdater::Outcome::refused},
      {"javascript feed", QStringLiteral("javascript:alert(1)"), feedWith(sig), FeedUpdater::Outcome::refused},
      {"http download", origin_.toString() + "/feed.json", feedWith(sig, httpOrigin.toString() + "/setup.exe"),
       FeedUpdater::Outcome::refused},
      {"file download", origin_.toString() + "/feed.json", feedWith(sig, QStringLiteral("file:///etc/passwd")),
       FeedUpdater::Outcome::refused},
      {"malformed feed", origin_.toString() + "/feed.json", QByteArray("{not json"), FeedUpdater::Outcome::failed},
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
  FeedUpdater::Options options;
  options.publicKey = [] { return std::optional<QByteArray>(signing_->publicPem()); };
  options.extraCaCertificates = {tls_->ca};
  options.maxDownloadBytes = 1000;
  options.downloadRoot = downloads_.path();
  FeedUpdater small(options);
  run(small, origin_.toString() + "/feed.json");
  EXPECT_EQ(small.lastOutcome(), FeedUpdater::Outcome::failed);
  EXPECT_TRUE(small.lastError().contains(QStringLiteral("too large"))) << small.lastError().toStdString();
  EXPECT_TRUE(QDir(downloads_.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty());
}
