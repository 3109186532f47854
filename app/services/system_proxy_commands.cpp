#include "services/system_proxy_commands.h"

#include "veltra/bounded/bounded_json.h"

#include <regex>

namespace veltra {

using Json = nlohmann::ordered_json;

std::string trimmed(const std::string& text) {
  const char* blanks = " \t\r\n\v\f";
  std::size_t begin = text.find_first_not_of(blanks);
  if (begin == std::string::npos) {
    return {};
  }
  std::size_t end = text.find_last_not_of(blanks);
  return text.substr(begin, end - begin + 1);
}

namespace winproxy {

std::vector<std::string> setRegDwordArgs(const std::string& name, std::int64_t value) {
  return {"add", kKey, "/v", name, "/t", "REG_DWORD", "/d", std::to_string(value), "/f"};
}

std::vector<std::string> setRegStringArgs(const std::string& name, const std::string& text) {
  return {"add", kKey, "/v", name, "/t", "REG_SZ", "/d", text, "/f"};
}

std::vector<std::string> deleteRegValueArgs(const std::string& name) {
  return {"delete", kKey, "/v", name, "/f"};
}

std::vector<std::string> queryRegValueArgs(const std::string& name) { return {"query", kKey, "/v", name}; }

std::string proxyServerValue(std::uint16_t port) {
  const std::string p = std::to_string(port);
  return "http=127.0.0.1:" + p + ";https=127.0.0.1:" + p + ";socks=127.0.0.1:" + p;
}

std::optional<std::string> parseRegQueryValue(const std::string& output, const std::string& name) {
  std::string escaped;
  for (char c : name) {
    if (std::string("\\^$.|?*+()[]{}-/").find(c) != std::string::npos) {
      escaped.push_back('\\');
    }
    escaped.push_back(c);
  }
  const std::regex line("^\\s*" + escaped + "\\s+REG_\\w+\\s+(.+)$", std::regex::icase);
  std::size_t start = 0;
  while (start <= output.size()) {
    std::size_t end = output.find_first_of("\r\n", start);
    std::string text = output.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::smatch match;
    if (std::regex_match(text, match, line)) {
      return trimmed(match[1].str());
    }
    if (end == std::string::npos) {
      break;
    }
    start = end + ((output[end] == '\r' && end + 1 < output.size() && output[end + 1] == '\n') ? 2 : 1);
  }
  return std::nullopt;
}

std::optional<std::int64_t> parseRegDword(const std::string& text) {
  std::string t = trimmed(text);
  for (char& c : t) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  int base = 10;
  if (t.rfind("0x", 0) == 0) {
    t = t.substr(2);
    base = 16;
  }
  if (t.empty() || t.size() > 16) {
    return std::nullopt;
  }
  std::int64_t value = 0;
  for (char c : t) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else {
      return std::nullopt;
    }
    value = value * base + digit;
  }
  return value;
}

}  // namespace winproxy

namespace {

using winproxy::kKey;

struct WinValue {
  const char* member;  // name in the backup
  const char* name;    // registry value name
  bool dword;
};

// Reading order; the restore writes them back in the same order.
constexpr WinValue kWinValues[] = {
    {"proxyEnable", "ProxyEnable", true},      {"proxyServer", "ProxyServer", false},
    {"proxyOverride", "ProxyOverride", false}, {"autoConfigUrl", "AutoConfigURL", false},
    {"autoDetect", "AutoDetect", true},
};

bool isOwnServerValue(const std::string& text) {
  static const std::regex own(
      "http=127\\.0\\.0\\.1:(\\d{1,5});https=127\\.0\\.0\\.1:\\1;socks=127\\.0\\.0\\.1:\\1");
  return std::regex_match(text, own);
}

class WindowsDialect final : public ProxySettingsDialect {
 public:
  std::string program() const override { return "reg"; }

  std::vector<ProxyCommand> readCommands() const override {
    std::vector<ProxyCommand> out;
    for (const WinValue& v : kWinValues) {
      out.push_back({"reg", winproxy::queryRegValueArgs(v.name), ProxyCommand::Kind::write, {}, v.name});
    }
    return out;
  }

  ProxyBackup backupFrom(const std::vector<std::optional<std::string>>& outputs) const override {
    Json backup = Json::object();
    std::size_t i = 0;
    for (const WinValue& v : kWinValues) {
      std::optional<std::string> data;
      if (i < outputs.size() && outputs[i]) {
        data = winproxy::parseRegQueryValue(*outputs[i], v.name);
      }
      ++i;
      if (!data) {
        backup[v.member] = nullptr;
      } else if (v.dword) {
        std::optional<std::int64_t> number = winproxy::parseRegDword(*data);
        backup[v.member] = number ? Json(*number) : Json(nullptr);
      } else if (data->empty()) {
        backup[v.member] = nullptr;
      } else {
        backup[v.member] = *data;
      }
    }
    return backup;
  }

  std::vector<ProxyCommand> applyCommands(std::uint16_t port) const override {
    using K = ProxyCommand::Kind;
    return {
        {"reg", winproxy::setRegDwordArgs("ProxyEnable", 1), K::write, {}, "ProxyEnable"},
        {"reg",
         winproxy::setRegStringArgs("ProxyServer", winproxy::proxyServerValue(port)),
         K::write,
         {},
         "ProxyServer"},
        {"reg", winproxy::setRegStringArgs("ProxyOverride", "<local>"), K::write, {}, "ProxyOverride"},
        {"reg", winproxy::setRegDwordArgs("AutoDetect", 0), K::write, {}, "AutoDetect"},
        {"reg", winproxy::deleteRegValueArgs("AutoConfigURL"), K::remove,
         winproxy::queryRegValueArgs("AutoConfigURL"), "AutoConfigURL"},
        notify(),
    };
  }

  std::vector<ProxyCommand> restoreCommands(const ProxyBackup& backup) const override {
    std::vector<ProxyCommand> out;
    for (const WinValue& v : kWinValues) {
      const Json* saved = backup.is_object() && backup.contains(v.member) ? &backup.at(v.member) : nullptr;
      if (saved != nullptr && v.dword && saved->is_number_integer()) {
        out.push_back({"reg",
                       winproxy::setRegDwordArgs(v.name, saved->get<std::int64_t>()),
                       ProxyCommand::Kind::write,
                       {},
                       v.name});
      } else if (saved != nullptr && !v.dword && saved->is_string()) {
        out.push_back({"reg",
                       winproxy::setRegStringArgs(v.name, saved->get<std::string>()),
                       ProxyCommand::Kind::write,
                       {},
                       v.name});
      } else {
        out.push_back({"reg", winproxy::deleteRegValueArgs(v.name), ProxyCommand::Kind::remove,
                       winproxy::queryRegValueArgs(v.name), v.name});
      }
    }
    out.push_back(notify());
    return out;
  }

  bool isOwnState(const ProxyBackup& backup) const override {
    if (!backup.is_object()) {
      return false;
    }
    auto server = backup.find("proxyServer");
    return server != backup.end() && server->is_string() && isOwnServerValue(server->get<std::string>());
  }

  ProxyBackup neutralBackup() const override {
    Json backup = Json::object();
    for (const WinValue& v : kWinValues) {
      backup[v.member] = nullptr;
    }
    backup["proxyEnable"] = 0;
    return backup;
  }

  bool isValidBackup(const ProxyBackup& backup) const override {
    if (!backup.is_object() || backup.size() != std::size(kWinValues)) {
      return false;
    }
    for (const WinValue& v : kWinValues) {
      auto it = backup.find(v.member);
      if (it == backup.end()) {
        return false;
      }
      if (!it->is_null() && !(v.dword ? it->is_number_integer() : it->is_string())) {
        return false;
      }
    }
    return true;
  }

 private:
  static ProxyCommand notify() {
    return {"rundll32.exe", {winproxy::kNotifyArgument}, ProxyCommand::Kind::notify, {}, "refresh"};
  }
};

struct GKey {
  const char* schema;
  const char* key;
};

constexpr GKey kGKeys[] = {
    {"org.gnome.system.proxy", "mode"},       {"org.gnome.system.proxy.http", "host"},
    {"org.gnome.system.proxy.http", "port"},  {"org.gnome.system.proxy.https", "host"},
    {"org.gnome.system.proxy.https", "port"}, {"org.gnome.system.proxy.socks", "host"},
    {"org.gnome.system.proxy.socks", "port"}, {"org.gnome.system.proxy", "ignore-hosts"},
};

std::string memberOf(const GKey& k) {
  std::string schema = k.schema;
  std::string tail = schema.size() > 22 ? schema.substr(23) + "." : "";
  return tail + k.key;
}

class GsettingsDialect final : public ProxySettingsDialect {
 public:
  std::string program() const override { return "gsettings"; }

  std::vector<ProxyCommand> readCommands() const override {
    std::vector<ProxyCommand> out;
    for (const GKey& k : kGKeys) {
      out.push_back({"gsettings", {"get", k.schema, k.key}, ProxyCommand::Kind::write, {}, memberOf(k)});
    }
    return out;
  }

  ProxyBackup backupFrom(const std::vector<std::optional<std::string>>& outputs) const override {
    Json backup = Json::object();
    std::size_t i = 0;
    for (const GKey& k : kGKeys) {
      std::string value = i < outputs.size() && outputs[i] ? trimmed(*outputs[i]) : std::string();
      ++i;
      backup[memberOf(k)] = value.empty() ? Json(nullptr) : Json(value);
    }
    return backup;
  }

  std::vector<ProxyCommand> applyCommands(std::uint16_t port) const override {
    const std::string p = std::to_string(port);
    std::vector<ProxyCommand> out;
    auto set = [&](const GKey& k, const std::string& value) {
      out.push_back(
          {"gsettings", {"set", k.schema, k.key, value}, ProxyCommand::Kind::write, {}, memberOf(k)});
    };
    for (std::size_t i = 1; i < 7; i += 2) {
      set(kGKeys[i], "'127.0.0.1'");
      set(kGKeys[i + 1], p);
    }
    set(kGKeys[7], "['localhost', '127.0.0.0/8', '::1']");
    set(kGKeys[0], "'manual'");  // last: the switch goes on once the values are in place
    return out;
  }

  std::vector<ProxyCommand> restoreCommands(const ProxyBackup& backup) const override {
    std::vector<ProxyCommand> out;
    for (const GKey& k : kGKeys) {
      std::string member = memberOf(k);
      const Json* saved = backup.is_object() && backup.contains(member) ? &backup.at(member) : nullptr;
      if (saved != nullptr && saved->is_string()) {
        out.push_back({"gsettings",
                       {"set", k.schema, k.key, saved->get<std::string>()},
                       ProxyCommand::Kind::write,
                       {},
                       member});
      } else {
        out.push_back({"gsettings", {"reset", k.schema, k.key}, ProxyCommand::Kind::write, {}, member});
      }
    }
    return out;
  }

  bool isOwnState(const ProxyBackup& backup) const override {
    if (!backup.is_object()) {
      return false;
    }
    auto text = [&](const char* member) {
      auto it = backup.find(member);
      return it != backup.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    std::string port = text("http.port");
    return text("mode") == "'manual'" && text("http.host") == "'127.0.0.1'" &&
           text("https.host") == "'127.0.0.1'" && text("socks.host") == "'127.0.0.1'" && !port.empty() &&
           text("https.port") == port && text("socks.port") == port;
  }

  ProxyBackup neutralBackup() const override {
    Json backup = Json::object();
    for (const GKey& k : kGKeys) {
      backup[memberOf(k)] = nullptr;
    }
    backup["mode"] = "'none'";
    return backup;
  }

  bool isValidBackup(const ProxyBackup& backup) const override {
    if (!backup.is_object() || backup.size() != std::size(kGKeys)) {
      return false;
    }
    for (const GKey& k : kGKeys) {
      auto it = backup.find(memberOf(k));
      if (it == backup.end() || !(it->is_null() || it->is_string())) {
        return false;
      }
    }
    return true;
  }
};

}  // namespace

std::unique_ptr<ProxySettingsDialect> makeWindowsProxyDialect() { return std::make_unique<WindowsDialect>(); }
std::unique_ptr<ProxySettingsDialect> makeGsettingsProxyDialect() {
  return std::make_unique<GsettingsDialect>();
}

}  // namespace veltra

namespace veltra {

namespace {

std::string describe(const ProxyCommand& command, const ProxyRunResult& result) {
  std::string text =
      command.program + " " + (command.args.empty() ? "" : command.args.front()) + " " + command.valueName;
  if (!result.started) {
    return text + ": " + result.error;
  }
  std::string detail = trimmed(result.standardError);
  if (detail.size() > 200) {
    detail.resize(200);
  }
  return text + " ended with exit code " + std::to_string(result.exitCode) +
         (detail.empty() ? "" : ": " + detail);
}

}  // namespace

SystemProxyEngine::SystemProxyEngine(std::unique_ptr<ProxySettingsDialect> dialect, Runner runner,
                                     Store store, Log log)
    : dialect_(std::move(dialect)),
      runner_(std::move(runner)),
      store_(std::move(store)),
      log_(std::move(log)) {}

ProxyBackup SystemProxyEngine::readBackup() {
  std::vector<std::optional<std::string>> outputs;
  for (const ProxyCommand& query : dialect_->readCommands()) {
    ProxyRunResult r = runner_(query.program, query.args);
    if (!r.started) {
      log_(Level::error, "Failed to read registry value: " + query.valueName, r.error);
      outputs.emplace_back();
    } else if (r.exitCode != 0) {
      outputs.emplace_back();  // the value does not exist
    } else {
      outputs.emplace_back(std::move(r.standardOutput));
    }
  }
  return dialect_->backupFrom(outputs);
}

std::optional<ProxyBackup> SystemProxyEngine::storedBackup() {
  std::optional<std::string> text = store_.load ? store_.load() : std::nullopt;
  if (!text || text->empty()) {
    return std::nullopt;
  }
  std::optional<ProxyBackup> parsed = veltra::bounded::parseJson<ProxyBackup>(*text);
  if (!parsed || !dialect_->isValidBackup(*parsed)) {
    log_(Level::warn, "Ignoring an unreadable system proxy backup", "");
    return std::nullopt;
  }
  return parsed;
}

std::string SystemProxyEngine::runAll(const std::vector<ProxyCommand>& commands) {
  std::string failure;
  for (const ProxyCommand& command : commands) {
    ProxyRunResult r = runner_(command.program, command.args);
    if (!r.started) {
      return describe(command, r);
    }
    bool done = r.exitCode == 0 || command.kind == ProxyCommand::Kind::notify;
    if (!done && command.kind == ProxyCommand::Kind::remove && !command.verifyArgs.empty()) {
      // Deleting a value that does not exist fails; what counts is that it is gone.
      ProxyRunResult check = runner_(command.program, command.verifyArgs);
      done = check.started && check.exitCode != 0;
    }
    if (!done && failure.empty()) {
      failure = describe(command, r);
    }
  }
  return failure;
}

void SystemProxyEngine::apply(int port) {
  if (applied_) {
    return;
  }
  backupNotSaved_ = false;
  if (!restoreDue_) {
    ProxyBackup current = readBackup();
    if (dialect_->isOwnState(current)) {
      // Our own values from a run that never restored: the user's are the persisted ones.
      std::optional<ProxyBackup> stored = storedBackup();
      current = stored ? *stored : dialect_->neutralBackup();
    }
    backup_ = current;
  }
  if (port < 1 || port > 65535) {
    log_(Level::warn, "Not applying system proxy: port " + std::to_string(port) + " is out of range", "");
    return;
  }
  if (!restoreDue_) {
    if (!store_.save || !store_.save(backup_->dump())) {
      log_(Level::error, "Failed to apply system proxy",
           "the backup of the current values could not be saved");
      backupNotSaved_ = true;
      return;
    }
    restoreDue_ = true;
  }
  log_(Level::info, "Applying system proxy: 127.0.0.1:" + std::to_string(port), "");
  std::string failure = runAll(dialect_->applyCommands(static_cast<std::uint16_t>(port)));
  if (!failure.empty()) {
    log_(Level::error, "Failed to apply system proxy", failure);
    return;
  }
  applied_ = true;
  log_(Level::info, "System proxy applied successfully", "");
}

void SystemProxyEngine::repoint(int port) {
  if (!applied_ || !backup_) {
    return;
  }
  if (port < 1 || port > 65535) {
    log_(Level::warn, "Not re-pointing system proxy: port " + std::to_string(port) + " is out of range", "");
    restore();
    return;
  }
  log_(Level::info, "Re-pointing system proxy: 127.0.0.1:" + std::to_string(port), "");
  std::string failure = runAll(dialect_->restoreCommands(*backup_));
  if (!failure.empty()) {
    // The new port is still applied: the backup stays due for the final restore.
    log_(Level::error, "Failed to restore system proxy", failure);
  }
  failure = runAll(dialect_->applyCommands(static_cast<std::uint16_t>(port)));
  if (!failure.empty()) {
    applied_ = false;
    log_(Level::error, "Failed to apply system proxy", failure);
    return;
  }
  log_(Level::info, "System proxy applied successfully", "");
}

void SystemProxyEngine::restore() {
  if (!restoreDue_) {
    return;
  }
  log_(Level::info, "Restoring system proxy", "");
  if (!putBack(*backup_)) {
    // The persisted backup stays, so the next start tries again.
    log_(Level::error, "Failed to restore system proxy", lastFailure_);
  }
  applied_ = false;
  restoreDue_ = false;
  backup_.reset();
}

void SystemProxyEngine::recoverLeftover() {
  if (restoreDue_) {
    return;
  }
  std::optional<std::string> text = store_.load ? store_.load() : std::nullopt;
  if (!text || text->empty()) {
    return;
  }
  std::optional<ProxyBackup> backup = storedBackup();
  if (!backup) {
    store_.save(std::nullopt);
    return;
  }
  // Only values that still point at our port are ours to put back: anything else is the user's
  // own choice since that run, and the backup would undo it.
  if (!dialect_->isOwnState(readBackup())) {
    log_(Level::info, "System proxy was changed since an earlier run; leaving it and dropping its backup",
         "");
    store_.save(std::nullopt);
    return;
  }
  log_(Level::info, "Restoring system proxy left applied by an earlier run", "");
  if (!putBack(*backup)) {
    log_(Level::error, "Failed to restore system proxy", lastFailure_);
  }
}

bool SystemProxyEngine::putBack(const ProxyBackup& backup) {
  std::vector<ProxyCommand> writes;
  std::vector<ProxyCommand> notices;
  for (ProxyCommand& command : dialect_->restoreCommands(backup)) {
    (command.kind == ProxyCommand::Kind::notify ? notices : writes).push_back(std::move(command));
  }
  lastFailure_ = runAll(writes);
  if (!lastFailure_.empty()) {
    return false;
  }
  // The values are back: the backup goes now, so a refresh cut short cannot leave it to undo
  // what the user sets later.
  if (store_.save && !store_.save(std::nullopt)) {
    log_(Level::warn, "The system proxy backup could not be removed", "");
  }
  lastFailure_ = runAll(notices);
  return lastFailure_.empty();
}

}  // namespace veltra
