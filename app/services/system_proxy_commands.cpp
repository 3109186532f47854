/*
 * Builds, per platform dialect, the commands that read, set and put back the per-user system
 * proxy: reg values on Windows, gsettings keys on GNOME. SystemProxyEngine runs these commands.
 * Each dialect turns query outputs into a JSON backup keyed by member name, knows the values its
 * own apply writes, and names the members that show where the proxy points. The engine reads a
 * backup before applying and saves it with the port through the store before the first write. On
 * restore, or at the next start, it puts back only the members that still hold its own values, as
 * putBackPlan decides.
 */
#include "services/system_proxy_commands.h"

#include "veltra/bounded/bounded_json.h"

#include <regex>

namespace veltra {

using Json = nlohmann::ordered_json;

// Strips leading and trailing ASCII whitespace; an empty text, or one of only blanks, gives the
// empty string.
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

// reg add with /f overwrites an existing value without asking; the number goes as decimal text, so
// 1 becomes "1".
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

// Finds the line of reg query output that names this value, such as "    ProxyEnable    REG_DWORD
// 0x1", and returns the trimmed data after the type, here "0x1". The name is matched
// case-insensitively at the start of the line, so its regex metacharacters are escaped first.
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
  // Splits on \r\n, \r or \n; the <= lets the text after the last break be tested too, even when
  // it is empty.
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
    // A \r\n pair counts as one break, so no empty line is tested between its two characters.
    start = end + ((output[end] == '\r' && end + 1 < output.size() && output[end + 1] == '\n') ? 2 : 1);
  }
  return std::nullopt;
}

// Reads a DWORD as reg prints it: "0x" plus hex digits, so "0x1" gives 1, or plain decimal digits.
// Case is ignored. An empty text, more than 16 digits, or any other character gives none.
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

// Pairs a backup member with its registry value name and says whether it is handled as a REG_DWORD
// number or a REG_SZ text.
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

// Windows: the values under kKey, read and written with reg, with a rundll32 call at the end that
// announces the change.
class WindowsDialect final : public ProxySettingsDialect {
 public:
  std::string program() const override { return "reg"; }

  // One query per kWinValues entry, in that order; backupFrom matches the outputs to the values by
  // this index.
  std::vector<ProxyCommand> readCommands() const override {
    std::vector<ProxyCommand> out;
    for (const WinValue& v : kWinValues) {
      out.push_back({"reg", winproxy::queryRegValueArgs(v.name), ProxyCommand::Kind::write, {}, v.name});
    }
    return out;
  }

  // Absent, unreadable or empty values become null, as does a DWORD that does not parse. A backup
  // therefore always has all five members, each null, an integer or a non-empty string, which is
  // exactly the shape isValidBackup accepts.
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

  // Enables the proxy on the local port, bypasses local names, turns off auto-detection and
  // removes any PAC URL. The remove carries a query so runAll can accept a delete of a value that
  // was already absent. The refresh comes after every value is written.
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

  // Only members present in the plan are touched, so a partial plan from putBackPlan leaves the
  // rest alone. A saved integer or string is written back; null, or a value of the wrong type,
  // deletes the value. The refresh is always appended, and putBack splits it off.
  std::vector<ProxyCommand> restoreCommands(const ProxyBackup& values) const override {
    std::vector<ProxyCommand> out;
    for (const WinValue& v : kWinValues) {
      if (!values.is_object() || !values.contains(v.member)) {
        continue;
      }
      const Json& saved = values.at(v.member);
      if (v.dword && saved.is_number_integer()) {
        out.push_back({"reg",
                       winproxy::setRegDwordArgs(v.name, saved.get<std::int64_t>()),
                       ProxyCommand::Kind::write,
                       {},
                       v.name});
      } else if (!v.dword && saved.is_string()) {
        out.push_back({"reg",
                       winproxy::setRegStringArgs(v.name, saved.get<std::string>()),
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

  // Must equal what backupFrom reads after applyCommands, since putBackPlan compares the two with
  // ==. The PAC URL was deleted, so it reads back as null.
  ProxyBackup ownValues(std::uint16_t port) const override {
    return Json{{"proxyEnable", 1},
                {"proxyServer", winproxy::proxyServerValue(port)},
                {"proxyOverride", "<local>"},
                {"autoConfigUrl", nullptr},
                {"autoDetect", 0}};
  }

  // Only the server string shows where the proxy points: once it differs from ours and from the
  // user's, the user has set a proxy of their own.
  std::vector<std::string> pointerMembers() const override { return {"proxyServer"}; }

  // Exactly five members, each null or of its DWORD or string type.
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

// Reading order; the restore writes them back in the same order.
constexpr GKey kGKeys[] = {
    {"org.gnome.system.proxy", "mode"},         {"org.gnome.system.proxy", "autoconfig-url"},
    {"org.gnome.system.proxy.http", "host"},    {"org.gnome.system.proxy.http", "port"},
    {"org.gnome.system.proxy.https", "host"},   {"org.gnome.system.proxy.https", "port"},
    {"org.gnome.system.proxy.socks", "host"},   {"org.gnome.system.proxy.socks", "port"},
    {"org.gnome.system.proxy", "ignore-hosts"},
};

// Builds the backup member names. For "org.gnome.system.proxy", which has 22 characters, the name
// is just the key, so "mode". For a subschema it is the part after "org.gnome.system.proxy." plus
// the key, so "org.gnome.system.proxy.http" with "host" gives "http.host".
std::string memberOf(const GKey& k) {
  std::string schema = k.schema;
  std::string tail = schema.size() > 22 ? schema.substr(23) + "." : "";
  return tail + k.key;
}

// What the apply writes to a key, as gsettings prints it back.
std::string ownText(const GKey& k, std::uint16_t port) {
  // The texts are in gsettings value syntax, quotes included, so they can be passed straight to
  // set.
  const std::string key = k.key;
  if (key == "mode") return "'manual'";
  if (key == "autoconfig-url") return "''";
  if (key == "host") return "'127.0.0.1'";
  if (key == "port") return std::to_string(port);
  // The only key in kGKeys not named above is ignore-hosts.
  return "['localhost', '127.0.0.0/8', '::1']";  // ignore-hosts
}

// GNOME: the proxy keys are read with gsettings get and written with set or reset; no refresh
// command is needed or added.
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
      // A failed or empty read becomes null, which restore turns into a reset of the key to its
      // schema default.
      std::string value = i < outputs.size() && outputs[i] ? trimmed(*outputs[i]) : std::string();
      ++i;
      backup[memberOf(k)] = value.empty() ? Json(nullptr) : Json(value);
    }
    return backup;
  }

  std::vector<ProxyCommand> applyCommands(std::uint16_t port) const override {
    std::vector<ProxyCommand> out;
    auto set = [&](const GKey& k) {
      out.push_back({"gsettings",
                     {"set", k.schema, k.key, ownText(k, port)},
                     ProxyCommand::Kind::write,
                     {},
                     memberOf(k)});
    };
    // The switch goes on last, once the values are in place.
    for (const GKey& k : kGKeys) {
      // Mode is skipped here and set after the loop from kGKeys[0], which is the mode key.
      if (std::string(k.key) != "mode") set(k);
    }
    set(kGKeys[0]);
    return out;
  }

  std::vector<ProxyCommand> restoreCommands(const ProxyBackup& values) const override {
    std::vector<ProxyCommand> out;
    for (const GKey& k : kGKeys) {
      const std::string member = memberOf(k);
      if (!values.is_object() || !values.contains(member)) {
        continue;
      }
      // A saved text is set back verbatim, since it is already in gsettings syntax; null resets
      // the key.
      const Json& saved = values.at(member);
      if (saved.is_string()) {
        out.push_back({"gsettings",
                       {"set", k.schema, k.key, saved.get<std::string>()},
                       ProxyCommand::Kind::write,
                       {},
                       member});
      } else {
        out.push_back({"gsettings", {"reset", k.schema, k.key}, ProxyCommand::Kind::write, {}, member});
      }
    }
    return out;
  }

  // Built from the same ownText as applyCommands, so a read after the apply gives equal texts and
  // putBackPlan sees the keys as still ours.
  ProxyBackup ownValues(std::uint16_t port) const override {
    Json values = Json::object();
    for (const GKey& k : kGKeys) {
      values[memberOf(k)] = ownText(k, port);
    }
    return values;
  }

  // The hosts and ports show where the proxy points; mode, PAC URL and ignore list are not
  // consulted.
  std::vector<std::string> pointerMembers() const override {
    return {"http.host", "http.port", "https.host", "https.port", "socks.host", "socks.port"};
  }

  // Exactly nine members, each null or a string.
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

// Makes one log line: program, first argument and value name, as in "reg add ProxyEnable ended
// with exit code 1: ...". Standard error is trimmed and cut to 200 bytes.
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

// Runs each read command of the dialect and hands backupFrom one output per command, in order: the
// printed text on exit code 0, otherwise none. A nonzero exit is taken as an absent value, and
// only a command that could not start marks the read incomplete.
ProxyBackup SystemProxyEngine::readBackup(bool* complete) {
  std::vector<std::optional<std::string>> outputs;
  if (complete != nullptr) *complete = true;
  for (const ProxyCommand& query : dialect_->readCommands()) {
    ProxyRunResult r = runner_(query.program, query.args);
    if (!r.started) {
      log_(Level::error, "Failed to read registry value: " + query.valueName, r.error);
      if (complete != nullptr) *complete = false;
      outputs.emplace_back();
    } else if (r.exitCode != 0) {
      outputs.emplace_back();  // the value does not exist
    } else {
      outputs.emplace_back(std::move(r.standardOutput));
    }
  }
  return dialect_->backupFrom(outputs);
}

std::optional<SystemProxyEngine::Record> SystemProxyEngine::storedRecord() {
  std::optional<std::string> text = store_.load ? store_.load() : std::nullopt;
  if (!text || text->empty()) {
    return std::nullopt;
  }
  // The persisted record counts only as an object of exactly two members: an integer port in
  // 1..65535 and values the dialect accepts. Anything else is logged and treated as no record.
  std::optional<Json> parsed = veltra::bounded::parseJson<Json>(*text);
  const Json* port =
      parsed && parsed->is_object() && parsed->contains("port") ? &parsed->at("port") : nullptr;
  const Json* values =
      parsed && parsed->is_object() && parsed->contains("values") ? &parsed->at("values") : nullptr;
  if (!parsed || parsed->size() != 2 || port == nullptr || !port->is_number_integer() ||
      port->get<std::int64_t>() < 1 || port->get<std::int64_t>() > 65535 || values == nullptr ||
      !dialect_->isValidBackup(*values)) {
    log_(Level::warn, "Ignoring an unreadable system proxy backup", "");
    return std::nullopt;
  }
  return Record{static_cast<std::uint16_t>(port->get<std::int64_t>()), *values};
}

bool SystemProxyEngine::saveRecord(std::uint16_t port, const ProxyBackup& values) {
  Json record = Json::object();
  record["port"] = port;
  record["values"] = values;
  // False when the store has no save function or the save fails.
  return store_.save && store_.save(record.dump());
}

// Decides what to put back. If any pointer member now differs from both our value for this port
// and the user's, the user has pointed the proxy elsewhere and none is returned. Otherwise the
// plan holds the user's value for each member that still has ours and differs from theirs. On
// Windows, if proxyServer still equals our string and the user had null, the plan sets proxyServer
// to null, which restoreCommands turns into a delete.
std::optional<ProxyBackup> SystemProxyEngine::putBackPlan(const ProxyBackup& current, const ProxyBackup& user,
                                                          std::uint16_t port) const {
  const ProxyBackup own = dialect_->ownValues(port);
  auto valueOf = [](const Json& values, const std::string& member) {
    return values.is_object() && values.contains(member) ? values.at(member) : Json(nullptr);
  };
  for (const std::string& member : dialect_->pointerMembers()) {
    const Json now = valueOf(current, member);
    if (now != valueOf(own, member) && now != valueOf(user, member)) {
      return std::nullopt;
    }
  }
  ProxyBackup plan = Json::object();
  for (const auto& [member, value] : own.items()) {
    const Json now = valueOf(current, member);
    const Json theirs = valueOf(user, member);
    if (now == value && now != theirs) {
      plan[member] = theirs;
    }
  }
  return plan;
}

// Runs every command even after a failure and returns the first failure's description, or empty
// when all succeeded. A command that cannot start ends the run at once, and exit codes of notify
// commands are ignored.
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
      // The query must run and fail, meaning the value no longer exists.
      done = check.started && check.exitCode != 0;
    }
    if (!done && failure.empty()) {
      failure = describe(command, r);
    }
  }
  return failure;
}

// Does nothing while applied. On a first attempt it reads the current values as the backup, after
// replacing leftovers of an earlier run with that run's saved user values. When restoreDue_ is
// already set, an earlier attempt saved the record but its writes failed, and the kept backup is
// reused. On a first attempt backup_ is set even when the port is then rejected.
void SystemProxyEngine::apply(int port) {
  if (applied_) {
    return;
  }
  backupNotSaved_ = false;
  if (!restoreDue_) {
    ProxyBackup current = readBackup();
    // Values an earlier run wrote and never put back are not the user's: where they are still
    // that run's, its backup holds the user's. Without a backup, what is there is the user's.
    if (std::optional<Record> stored = storedRecord()) {
      if (std::optional<ProxyBackup> plan = putBackPlan(current, stored->values, stored->port)) {
        for (const auto& [member, value] : plan->items()) {
          current[member] = value;
        }
      }
    }
    backup_ = current;
  }
  if (port < 1 || port > 65535) {
    log_(Level::warn, "Not applying system proxy: port " + std::to_string(port) + " is out of range", "");
    return;
  }
  const auto target = static_cast<std::uint16_t>(port);
  // A retry at the same port reuses the saved record; a new port saves it again, so the stored
  // port always matches what applyCommands writes.
  if (!restoreDue_ || appliedPort_ != target) {
    // Persisted before the first write, with the port it is applied for.
    if (!saveRecord(target, *backup_)) {
      log_(Level::error, "Failed to apply system proxy",
           "the backup of the current values could not be saved");
      // No write happens without a saved backup, and this flag records why nothing was applied.
      backupNotSaved_ = true;
      return;
    }
    restoreDue_ = true;
    appliedPort_ = target;
  }
  log_(Level::info, "Applying system proxy: 127.0.0.1:" + std::to_string(port), "");
  std::string failure = runAll(dialect_->applyCommands(target));
  // applied_ stays false but restoreDue_ stays set, so restore still puts back whatever part of
  // the apply took effect.
  if (!failure.empty()) {
    log_(Level::error, "Failed to apply system proxy", failure);
    return;
  }
  applied_ = true;
  log_(Level::info, "System proxy applied successfully", "");
}

// Only an applied proxy is moved. An invalid port restores instead of leaving the proxy on the old
// port. Otherwise restore clears the state and apply reads fresh values for the new port.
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
  // A restore that fails keeps the persisted backup, which the apply then takes the user's values
  // from.
  restore();
  apply(port);
}

// Returns at once unless apply saved a record. Whatever the outcome, the in-memory state is
// cleared at the end; where the persisted record is kept, the next apply or recoverLeftover deals
// with it.
void SystemProxyEngine::restore() {
  if (!restoreDue_) {
    return;
  }
  log_(Level::info, "Restoring system proxy", "");
  bool readAll = true;
  const ProxyBackup current = readBackup(&readAll);
  // Compared against the values written for appliedPort_, so a proxy the user has moved elsewhere
  // in the meantime is left alone.
  std::optional<ProxyBackup> plan = putBackPlan(current, *backup_, appliedPort_);
  if (!readAll) {
    // What is there is not known: the persisted backup stays for the next start.
    log_(Level::error, "Failed to restore system proxy", "the current values could not be read");
  } else if (!plan) {
    log_(Level::info, "System proxy was changed since it was applied; leaving it", "");
    if (store_.save && !store_.save(std::nullopt)) {
      log_(Level::warn, "The system proxy backup could not be removed", "");
    }
  } else if (!putBack(*plan)) {
    // The persisted backup stays, so the next start tries again.
    log_(Level::error, "Failed to restore system proxy", lastFailure_);
  }
  applied_ = false;
  restoreDue_ = false;
  backup_.reset();
  appliedPort_ = 0;
}

// At start, puts back what an earlier run left applied. It is skipped when this run already has a
// restore due, since the record is then its own. An empty store means nothing to do, and a record
// that does not validate is dropped.
void SystemProxyEngine::recoverLeftover() {
  if (restoreDue_) {
    return;
  }
  std::optional<std::string> text = store_.load ? store_.load() : std::nullopt;
  if (!text || text->empty()) {
    return;
  }
  std::optional<Record> record = storedRecord();
  if (!record) {
    store_.save(std::nullopt);
    return;
  }
  // Only values that are still exactly that run's are ours to put back: anything else is the
  // user's own choice since, and the backup would undo it.
  bool readAll = true;
  const ProxyBackup current = readBackup(&readAll);
  if (!readAll) {
    log_(Level::error, "Failed to restore system proxy", "the current values could not be read");
    return;  // the backup stays for the next start
  }
  std::optional<ProxyBackup> plan = putBackPlan(current, record->values, record->port);
  // An empty plan means every member either no longer holds that run's value or already equals the
  // user's, so there is nothing to undo.
  if (!plan || plan->empty()) {
    log_(Level::info, "System proxy was changed since an earlier run; leaving it and dropping its backup",
         "");
    store_.save(std::nullopt);
    return;
  }
  log_(Level::info, "Restoring system proxy left applied by an earlier run", "");
  if (!putBack(*plan)) {
    log_(Level::error, "Failed to restore system proxy", lastFailure_);
  }
}

// Writes the plan's values back, then deletes the persisted record, then runs any refresh. On a
// failed write or refresh it returns false and lastFailure_ says why; a failed write keeps the
// record.
bool SystemProxyEngine::putBack(const ProxyBackup& plan) {
  std::vector<ProxyCommand> writes;
  std::vector<ProxyCommand> notices;
  for (ProxyCommand& command : dialect_->restoreCommands(plan)) {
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
  // gsettings plans never carry a refresh, and an empty Windows plan yields only the refresh,
  // which is skipped here.
  if (writes.empty()) {
    return true;  // nothing changed: nothing to refresh
  }
  lastFailure_ = runAll(notices);
  return lastFailure_.empty();
}

}  // namespace veltra
