// A thousand sequential GET /v1/user through AppHttp (stages, envelope, model decoding) against
// the local backend over HTTPS, as a ratio to the same requests through a bare
// QNetworkAccessManager. Goal: at most 1.1.

#include "common/app_settings.h"
#include "common/global_data.h"
#include "common/preference_store.h"
#include "http/app_api.h"
#include "model/base_resp.h"
#include "services/api_endpoint_resolver.h"
#include "veltra/local_backend/local_backend.h"
#include "veltra/local_backend/test_tls.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSslConfiguration>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <vector>
#include <memory>

namespace {

constexpr int kRequests = 1000;

std::unique_ptr<veltra::localbackend::LocalBackend> g_backend;
veltra::localbackend::TestTls g_tls;
QUrl g_origin;
// Milliseconds of each batch of a thousand; the machine is shared, so the fastest batch of each
// side is compared, batches of the two sides taking turns.
std::vector<double> g_appHttpMs;
std::vector<double> g_bareMs;
// The same in CPU time of the whole process (client, network thread and the in-process server),
// which waiting for a busy machine does not inflate.
std::vector<double> g_appHttpCpuMs;
std::vector<double> g_bareCpuMs;

double processCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

double fastest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

// Runs a call to its end on the event loop, as the bare loop below waits for its reply.
QCoro::Task<> driveOne(veltra::UserData* out, bool* done, QEventLoop* loop) {
  *out = co_await veltra::AppApi::getUserInfo();
  *done = true;
  loop->quit();
}

void appHttp(benchmark::State& state) {
  for (auto _ : state) {
    QElapsedTimer timer;
    timer.start();
    const double cpu = processCpuMs();
    for (int i = 0; i < kRequests; ++i) {
      veltra::UserData user;
      bool done = false;
      QEventLoop loop;
      auto task = driveOne(&user, &done, &loop);
      if (!done) loop.exec();
      benchmark::DoNotOptimize(user.id);
    }
    g_appHttpMs.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e6);
    g_appHttpCpuMs.push_back(processCpuMs() - cpu);
  }
}

void bareNam(benchmark::State& state) {
  QNetworkAccessManager nam;
  QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
  ssl.addCaCertificate(g_tls.ca);
  const QUrl url = g_origin.resolved(QUrl(QStringLiteral("/v1/user")));
  // The same request on the wire: the headers the authentication stage adds.
  const QByteArray authorization =
      "Bearer " + QByteArray::fromStdString(*veltra::GlobalData::appData().token);
  const QByteArray device =
      QByteArray::fromStdString(veltra::GlobalData::appData().userDevice.toJson().dump()).toBase64();
  for (auto _ : state) {
    QElapsedTimer timer;
    timer.start();
    const double cpu = processCpuMs();
    for (int i = 0; i < kRequests; ++i) {
      QNetworkRequest request(url);
      request.setSslConfiguration(ssl);
      request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
      request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
      request.setRawHeader("Authorization", authorization);
      request.setRawHeader("device", device);
      QNetworkReply* reply = nam.get(request);
      QEventLoop loop;
      QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
      if (!reply->isFinished()) loop.exec();
      benchmark::DoNotOptimize(reply->readAll());
      reply->deleteLater();
    }
    g_bareMs.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e6);
    g_bareCpuMs.push_back(processCpuMs() - cpu);
  }
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QTemporaryDir dir;
  QString error;
  auto tls = veltra::localbackend::makeTestTls(dir.path(), &error);
  if (!tls) {
    std::fprintf(stderr, "cannot make test certificates: %s\n", qPrintable(error));
    return 1;
  }
  g_tls = *tls;
  veltra::localbackend::BackendOptions options;
  options.requireAuth = false;
  g_backend = std::make_unique<veltra::localbackend::LocalBackend>(options);
  g_origin = g_backend->addHttpsOrigin(g_tls.cert, g_tls.key);

  veltra::PreferenceStore::setSharedDirectory(dir.path());
  veltra::initJsonConverters();
  veltra::AppSettings settings = veltra::AppSettings::defaults();
  settings.backendCandidates = {g_origin.toString()};
  settings.extraCaCertificates = {g_tls.ca};
  veltra::AppSettings::set(settings);
  veltra::ApiEndpointResolver::resetForTesting();
  veltra::GlobalData::appDataForTesting().token = "bench-token";
  veltra::GlobalData::appDataForTesting().userDevice.uuid = "bench-device";

  for (int round = 0; round < 8; ++round) {
    benchmark::RegisterBenchmark("BareQNAM/GET_v1_user_x1000", bareNam)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("AppHttp/GET_v1_user_x1000", appHttp)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!g_bareMs.empty() && !g_appHttpMs.empty()) {
    const double appMs = fastest(g_appHttpMs), bare = fastest(g_bareMs);
    const double appCpu = fastest(g_appHttpCpuMs), bareCpu = fastest(g_bareCpuMs);
    std::printf("fastest batch, wall: AppHttp %.1f ms, bare %.1f ms, ratio %.3f\n", appMs, bare,
                appMs / bare);
    std::printf("fastest batch, CPU:  AppHttp %.1f ms, bare %.1f ms, ratio %.3f\n", appCpu, bareCpu,
                appCpu / bareCpu);
    std::printf("AppHttp / bare QNetworkAccessManager: %.3f (goal <= 1.1)\n", appMs / bare);
  }
  g_backend.reset();
  return 0;
}
