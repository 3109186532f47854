#pragma once

// What the system proxy service runs and how it reads the answers, free of Qt so the Windows
// cross build tests the same argument lists against the real reg.exe.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace veltra {

// One run of a system program, named by its bare file name ("reg", "rundll32.exe", "gsettings");
// the runner turns the name into the system folder's absolute path.
struct ProxyCommand {
  enum class Kind {
    write,   // must end with exit code 0
    remove,  // exit code 0, or `verifyArgs` (a query) must end non-zero: the value is gone
    notify,  // the exit code is ignored (Wine's rundll32 ends non-zero after a crash report)
  };
  std::string program;
  std::vector<std::string> args;
  Kind kind = Kind::write;
  std::vector<std::string> verifyArgs;
  std::string valueName;  // for log lines

  bool operator==(const ProxyCommand&) const = default;
};

// The user's values as read before the first change, as a JSON object: one member per value,
// null when the value did not exist or was unreadable. The same form is persisted, beside the port
// that was applied over it.
using ProxyBackup = nlohmann::ordered_json;

// How one desktop keeps its per-user proxy values.
class ProxySettingsDialect {
 public:
  virtual ~ProxySettingsDialect() = default;
  // The program every command of this dialect needs; without it nothing is read or written.
  virtual std::string program() const = 0;
  // One query per value, in reading order.
  virtual std::vector<ProxyCommand> readCommands() const = 0;
  // Builds the backup from the queries' results: `outputs[i]` is the standard output of
  // readCommands()[i], or nothing when that query ended non-zero or could not run.
  virtual ProxyBackup backupFrom(const std::vector<std::optional<std::string>>& outputs) const = 0;
  virtual std::vector<ProxyCommand> applyCommands(std::uint16_t port) const = 0;
  // Writes the members that `values` holds (null: the value is removed), in reading order; a
  // member it lacks is left as it is.
  virtual std::vector<ProxyCommand> restoreCommands(const ProxyBackup& values) const = 0;
  // The values as they read back after applyCommands(port): what this client wrote.
  virtual ProxyBackup ownValues(std::uint16_t port) const = 0;
  // The members that say where the proxy points (server, hosts and ports).
  virtual std::vector<std::string> pointerMembers() const = 0;
  // True when `backup` is an object with exactly this dialect's members of the right types.
  virtual bool isValidBackup(const ProxyBackup& backup) const = 0;
};

namespace winproxy {

inline constexpr const char* kKey = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
inline constexpr const char* kNotifyArgument = "user32.dll,UpdatePerUserSystemParameters";

std::vector<std::string> setRegDwordArgs(const std::string& name, std::int64_t value);
std::vector<std::string> setRegStringArgs(const std::string& name, const std::string& text);
std::vector<std::string> deleteRegValueArgs(const std::string& name);
std::vector<std::string> queryRegValueArgs(const std::string& name);

// "http=127.0.0.1:P;https=127.0.0.1:P;socks=127.0.0.1:P"
std::string proxyServerValue(std::uint16_t port);

// The data of value `name` in the output of "reg query": the first line that holds the name
// (any letter case), white space, a REG_ type and white space gives the rest, trimmed.
std::optional<std::string> parseRegQueryValue(const std::string& output, const std::string& name);

// "0x1f" as hexadecimal, anything else as decimal; nothing when it does not parse.
std::optional<std::int64_t> parseRegDword(const std::string& text);

}  // namespace winproxy

// The Internet Settings values through reg.exe and rundll32.exe.
std::unique_ptr<ProxySettingsDialect> makeWindowsProxyDialect();
// The desktop's proxy settings through gsettings (org.gnome.system.proxy).
std::unique_ptr<ProxySettingsDialect> makeGsettingsProxyDialect();

// Text trimmed of ASCII white space at both ends.
std::string trimmed(const std::string& text);

// The outcome of one program run, as the engine needs it.
struct ProxyRunResult {
  bool started = false;
  int exitCode = -1;
  std::string standardOutput;
  std::string standardError;
  std::string error;
};

// The apply/restore state machine over a dialect. Synchronous and single-threaded: the app runs
// it on one worker so operations take effect in call order; the Windows tests run it directly.
// The backup is persisted with the port it was applied for before the first write, and dropped
// once the values are back, so a crash while applied leaves it for recoverLeftover() at the next
// start.
//
// Which values are ours: only one that is exactly what this client wrote for the recorded port,
// and only while a backup of the user's values from that run exists. Without a stored backup the
// current values are the user's, whatever they point at. A restore puts back each value that is
// still ours, and nothing at all when the proxy was pointed somewhere else since: what the user
// changed in the meantime stays.
class SystemProxyEngine {
 public:
  // Runs a system program named by its bare file name.
  using Runner =
      std::function<ProxyRunResult(const std::string& program, const std::vector<std::string>& args)>;
  struct Store {
    std::function<std::optional<std::string>()> load;
    // nullopt removes the stored backup; false when the store could not take it.
    std::function<bool(const std::optional<std::string>&)> save;
  };
  enum class Level { info, warn, error };
  using Log = std::function<void(Level, const std::string& message, const std::string& detail)>;

  SystemProxyEngine(std::unique_ptr<ProxySettingsDialect> dialect, Runner runner, Store store, Log log);

  void apply(int port);
  // Points an applied proxy at a new port: the user's values are put back, then the new port is
  // applied over them. Nothing when not applied; a port out of range only restores.
  void repoint(int port);
  void restore();
  // Restores what an earlier run applied and never restored (it crashed while applied), as far
  // as the values are still that run's; then drops its backup.
  void recoverLeftover();

  bool applied() const { return applied_; }
  // The last apply wrote nothing because the user's values could not be saved first.
  bool backupNotSaved() const { return backupNotSaved_; }
  bool restoreDue() const { return restoreDue_; }
  const std::optional<ProxyBackup>& backup() const { return backup_; }

  // The persisted form: {"port": the port applied, "values": the user's values}.
  struct Record {
    std::uint16_t port = 0;
    ProxyBackup values;
  };

 private:
  // The values as they are now. `complete` is set false when a query could not run: then what is
  // there is not known, and a restore must not judge it.
  ProxyBackup readBackup(bool* complete = nullptr);
  std::optional<Record> storedRecord();
  bool saveRecord(std::uint16_t port, const ProxyBackup& values);
  // What to write to put the user's values back over `current`, which may hold what this client
  // wrote for `port`: the user's value of each member that is still ours. Nothing when the proxy
  // points neither at us nor where the user had it: it was changed since, and all of it stays.
  std::optional<ProxyBackup> putBackPlan(const ProxyBackup& current, const ProxyBackup& user,
                                         std::uint16_t port) const;
  // Runs the commands in order. A program that cannot start stops the sequence; a write that
  // ends non-zero is remembered and the rest still run. Empty text: all done; else the failure.
  std::string runAll(const std::vector<ProxyCommand>& commands);
  // Writes the plan's values, drops the persisted backup as soon as they are written, then runs
  // the refresh. False (the reason in lastFailure_) when a step failed.
  bool putBack(const ProxyBackup& plan);

  std::unique_ptr<ProxySettingsDialect> dialect_;
  Runner runner_;
  Store store_;
  Log log_;
  bool applied_ = false;
  bool restoreDue_ = false;
  std::optional<ProxyBackup> backup_;
  std::uint16_t appliedPort_ = 0;  // the port the persisted backup was recorded for
  std::string lastFailure_;
  bool backupNotSaved_ = false;
};

}  // namespace veltra
