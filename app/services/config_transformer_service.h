#pragma once

// Rewrites a node's core configuration for this machine (port, TUN, split tunnelling, rule
// sets) and copies the built-in rule-set files into the runtime folder.

#include <QCoroTask>
#include <QObject>
#include <QString>

#include <functional>
#include <optional>

#include "services/config_transformer_core.h"

namespace veltra {

class ConfigTransformerService : public QObject {
  Q_OBJECT

 public:
  // The base URL of the backend endpoint in use; its host stays outside the TUN routes.
  using EndpointSource = std::function<QString()>;

  explicit ConfigTransformerService(EndpointSource endpoint = {});

  // Rewrites the document in place; one that is no JSON object, or whose rewrite fails, stays
  // as it was. True when it was rewritten.
  bool transformDocument(core_config::Document& document);
  // The rewritten document, or `config` itself when it is not a JSON object or the rewrite fails.
  QString transformConfig(const QString& config);

  // The local proxy port is the saved state's, and this service is its one writer: the node
  // controller hands the user's setting here, and a node's configuration may name another port.
  QString proxyPort() const;
  // Stores the setting in the saved state, asks for a save (not awaited) and announces it.
  void setProxyPort(const QString& port);

  // The fifteen built-in rule sets, built anew at each read.
  static nlohmann::ordered_json rawRuleSet() { return rawRuleSetJson(); }

  // Copies every rule-set file from the assets into the runtime folder; throws on the first failure.
  QCoro::Task<> initSrs();
  std::optional<QString> ruleSetFolder() const { return ruleSetFolder_; }

  // Tests: where the rule-set assets are read from (the installation's assets by default),
  // and the runtime folder (ClashCoreConst::appSupportPath by default).
  void setAssetFolderForTesting(QString folder) { assetFolder_ = std::move(folder); }
  void setRuntimeFolderForTesting(QString folder) { runtimeFolder_ = std::move(folder); }

 Q_SIGNALS:
  // The saved port was set: by the user's setting or from a node's configuration.
  void proxyPortChanged(const QString& port);

 private:
  EndpointSource endpoint_;
  std::optional<QString> ruleSetFolder_;
  std::optional<QString> assetFolder_;
  std::optional<QString> runtimeFolder_;
};

}  // namespace veltra
