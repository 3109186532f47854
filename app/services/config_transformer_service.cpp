/*
 * Connects the Qt application to the core rewrite. transformDocument gathers the saved port and
 * split-tunnelling state from GlobalData, and keeps only site entries that yield a host name. It
 * supplies the API host from the endpoint source and calls transformCoreDocument, then logs
 * left-out entries and saves a normalised port. initSrs copies the built-in rule-set files into
 * the runtime folder and records that folder for later transforms.
 */
#include "services/config_transformer_service.h"

#include <QDir>
#include <QFile>
#include <QUrl>

#include <stdexcept>

#include "common/app_logger.h"
#include "common/global_data.h"
#include "common/runtime_paths.h"
#include "utils/website_host.h"
#include "veltra/platform/own_file.h"

namespace veltra {

namespace {

// The saved entries as the rules can match them: an older version stored a website exactly as
// typed ("https://example.com/page"), which no rule matches. What holds no host name is left out.
std::vector<std::string> ruleSites(const std::vector<std::string>& saved, std::vector<std::string>& leftOut) {
  std::vector<std::string> sites;
  sites.reserve(saved.size());
  for (const std::string& entry : saved) {
    const WebsiteHost host = normaliseWebsiteHost(QString::fromStdString(entry));
    // Entries with no usable host are collected, not dropped silently, so they are logged together
    // with those the core rewrite refuses.
    if (host.error) {
      leftOut.push_back(entry);
    } else {
      sites.push_back(host.entry.toStdString());
    }
  }
  return sites;
}

}  // namespace

ConfigTransformerService::ConfigTransformerService(EndpointSource endpoint)
    : endpoint_(std::move(endpoint)) {}

QString ConfigTransformerService::proxyPort() const {
  return QString::fromStdString(GlobalData::appData().proxyPort);
}

void ConfigTransformerService::setProxyPort(const QString& port) {
  GlobalData::proxyPort({}) = port.toStdString();
  GlobalData::saveAppData();
  Q_EMIT proxyPortChanged(port);
}

bool ConfigTransformerService::transformDocument(core_config::Document& document) {
  const AppData& state = GlobalData::appData();
  TransformInput input;
  input.proxyPort = state.proxyPort;
  input.split.bypasserType = state.bypasserType;
  std::vector<std::string> leftOut;
  // Only the mode's own list goes into the rules.
  if (state.bypasserType == 1) input.split.bypassSiteList = ruleSites(state.bypassSiteList, leftOut);
  if (state.bypasserType == 2) input.split.routeSiteList = ruleSites(state.routeSiteList, leftOut);
  input.split.bypassSubList = state.bypassSubList;
  input.split.routeSubList = state.routeSubList;
  if (ruleSetFolder_) {
    input.ruleSetFolder = QDir::toNativeSeparators(*ruleSetFolder_).toStdString();
  }
  // The host is computed only when a Clash document asks for TUN. A strict parse that fails, or a
  // URL without a host, gives nothing.
  input.apiHost = [this]() -> std::optional<std::string> {
    if (!endpoint_) {
      return std::nullopt;
    }
    QUrl url(endpoint_(), QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty()) {
      return std::nullopt;
    }
    return url.host().toStdString();
  };

  TransformOutput out = transformCoreDocument(document, input);
  leftOut.insert(leftOut.end(), out.refusedSites.begin(), out.refusedSites.end());
  // Left-out entries are logged before the failure check, so they appear even when the rewrite
  // fails.
  for (const std::string& site : leftOut) {
    // Quoted with escapes, so a line break in the entry cannot forge a log line.
    std::string quoted = nlohmann::json(site).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    AppLogger::vpn("Split-tunnel site entry left out of the rules: " + QString::fromStdString(quoted),
                   AppLogLevel::warn);
  }
  if (out.failure) {
    AppLogger::vpnError("Config is not JSON, skip patching", QString::fromStdString(*out.failure));
    return false;
  }
  if (!out.rewritten) {
    return false;
  }
  // The normalised port is saved and signalled only after a successful rewrite, so the setting
  // matches the port written into the document.
  if (out.newProxyPort) {
    setProxyPort(QString::fromStdString(*out.newProxyPort));
    AppLogger::vpn(QString("Updated proxyPort to %1 from config").arg(out.port), AppLogLevel::debug);
  }
  return true;
}

QString ConfigTransformerService::transformConfig(const QString& config) {
  core_config::Document document = core_config::Document::read(config.toStdString());
  // On failure or a non-object document, the caller gets the original text back unchanged.
  if (!transformDocument(document)) {
    return config;
  }
  return QString::fromStdString(document.text());
}

QCoro::Task<> ConfigTransformerService::initSrs() {
  QString folder = runtimeFolder_ ? *runtimeFolder_ : ClashCoreConst::appSupportPath();
  // The folder is recorded before it is created or filled, so later transforms use it even if
  // copying throws here.
  ruleSetFolder_ = folder;
  QDir dir(folder);
  if (!dir.exists() && !QDir().mkpath(folder)) {
    throw std::runtime_error("cannot create the rule-set folder " + folder.toStdString());
  }
  QString assets = assetFolder_ ? *assetFolder_ : QDir(Paths::assets()).filePath("core/srs");
  for (const RuleSetRow& row : builtInRuleSets()) {
    QFile source(QDir(assets).filePath(row.path));
    if (!source.open(QIODevice::ReadOnly)) {
      throw std::runtime_error("cannot read the rule-set asset " + std::string(row.path) + ": " +
                               source.errorString().toStdString());
    }
    QByteArray bytes = source.readAll();
    // A copy that is already the same is left alone: no rewrite and no disk sync at every start.
    QFile current(dir.filePath(row.path));
    // The size is compared first, so a file whose size differs is rewritten without being read.
    if (current.size() == bytes.size() && current.open(QIODevice::ReadOnly) && current.readAll() == bytes) {
      continue;
    }
    // The copy may still be open from the comparison, so it is closed before the path is replaced.
    current.close();
    std::string why;
    if (!platform::replaceOwnFile(QDir::toNativeSeparators(dir.filePath(row.path)).toStdString(),
                                  bytes.toStdString(), true, &why)) {
      throw std::runtime_error("cannot write the rule-set file " + std::string(row.path) + ": " + why);
    }
  }
  co_return;
}

}  // namespace veltra
