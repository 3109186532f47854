#pragma once

// The application's key-value preference store: one JSON document in the user's
// application-data folder, rewritten atomically (temporary file, then rename) on every change.

#include "model/json_read.h"

#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace veltra {

class PreferenceStore {
 public:
  // Keys of the saved state, the last good backend endpoint and the usage-report queue.
  static constexpr const char* kAppData = "app_data";
  static constexpr const char* kApiEndpointLastGood = "api_endpoint_last_good";
  static constexpr const char* kTrafficReportQueue = "traffic_report_queue";
  static constexpr const char* kTrafficReportSeq = "traffic_report_seq";

  static constexpr const char* kFileName = "preferences.json";
  static constexpr std::int64_t kMaxFileBytes = 64 * 1024 * 1024;
  static constexpr int kMaxDepth = 64;

  explicit PreferenceStore(QString directory);

  // VELTRA_PREFS_DIR when set; otherwise %APPDATA%\Veltra on Windows and
  // $XDG_CONFIG_HOME/Veltra (or ~/.config/Veltra) elsewhere.
  static QString defaultDirectory();
  // The process's store, opened in defaultDirectory() at first use.
  static PreferenceStore& shared();
  // Replaces the process's store with one in the given folder (tests and tools).
  static void setSharedDirectory(const QString& directory);

  // Reads the file (a missing file is an empty store). A file that cannot be read as a JSON
  // object is first copied aside beside it and the store starts empty; when even that copy
  // fails the store stays closed, so nothing overwrites the file. Returns isOpen().
  bool open();
  bool isOpen() const { return open_; }
  QString directory() const { return directory_; }
  QString filePath() const;

  std::optional<Json> value(const std::string& key) const;
  // Calls use with the value under key without copying it (one held as text is read first);
  // false when there is none.
  bool withValue(const std::string& key, const std::function<void(const Json&)>& use) const;
  // Sets the value and writes the document. On a failed write the value stays in memory and
  // goes out with the next write; false is returned. Nothing is written while closed.
  bool setValue(const std::string& key, Json value);
  // Sets several values and writes the document once, so they reach the disk together.
  bool setValues(std::vector<std::pair<std::string, Json>> values);
  // The same with the value given as its JSON text, which goes into the document as it is (a
  // large value is written without building its tree); the caller vouches that it is JSON.
  bool setValueText(const std::string& key, std::string jsonText);
  bool remove(const std::string& key);

  // Writes the given text to a new file beside the store ("<file>.<tag>-<time>") and returns
  // its path, or an empty text when it could not be written.
  QString keepAside(const std::string& tag, const std::string& text) const;

  // The document's text form and its strict reading (an object, bounded in size and depth;
  // throws JsonTypeError or nlohmann::json::exception otherwise).
  static Json parseDocument(const std::string& text);
  std::string serialize() const;
  // The text of document with the members named in texts written from their text instead.
  static std::string serialize(const Json& document, const std::map<std::string, std::string>& texts);

  // Number of document writes this store has made (successful or not).
  std::uint64_t writeCount() const { return writes_; }
  // Why the last write failed; empty after a successful one.
  QString lastError() const { return lastError_; }

 private:
  bool writeFile();

  QString directory_;
  Json document_ = Json::object();
  // Members held as JSON text; document_ keeps a null in their place, so the order is kept.
  std::map<std::string, std::string> texts_;
  bool open_ = false;
  std::uint64_t writes_ = 0;
  QString lastError_;
};

}  // namespace veltra
