// The saved state: preferences.json read by the store (with its copy aside of a file that
// cannot be read) and the account record read from it as the app does at start.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include <QString>

#include "common/preference_store.h"
#include "fuzz_check.h"
#include "model/app_data.h"

namespace {

std::filesystem::path storeFolder() {
  static const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("veltra-saved-state-fuzz-" + std::to_string(::getpid()));
  return folder;
}

// The account record as the app reads it: an object, or (an earlier form) its JSON text.
void readAccountRecord(const veltra::Json& document) {
  const auto it = document.find(veltra::PreferenceStore::kAppData);
  if (it == document.end() || it->is_null()) return;
  try {
    const veltra::Json record =
        it->is_string() ? veltra::PreferenceStore::parseDocument(it->get<std::string>()) : *it;
    const veltra::AppData data = veltra::AppData::fromJson(record);
    // What the app writes back reads as the same record.
    FUZZ_CHECK(veltra::AppData::fromJson(data.toJson()) == data);
  } catch (const std::exception&) {
    // Refused as unreadable: the app keeps it aside and starts anew.
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  bool readable = false;
  veltra::Json document;
  try {
    document = veltra::PreferenceStore::parseDocument(text);
    readable = true;
  } catch (const std::exception&) {
  }
  if (readable) {
    FUZZ_CHECK(document.is_object());
    // The store writes the document in a form it reads back as the same.
    FUZZ_CHECK(veltra::PreferenceStore::parseDocument(document.dump()) == document);
    readAccountRecord(document);
  }

  // The file on disk: an unreadable one is set aside and the store opens empty.
  const auto folder = storeFolder();
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  std::filesystem::create_directories(folder);
  {
    std::ofstream out(folder / veltra::PreferenceStore::kFileName, std::ios::binary);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  veltra::PreferenceStore store(QString::fromStdString(folder.string()));
  FUZZ_CHECK(store.open());
  if (readable) {
    for (const auto& [key, value] : document.items()) {
      const auto stored = store.value(key);
      FUZZ_CHECK(stored.has_value() && *stored == value);
    }
  } else {
    FUZZ_CHECK(!store.value(veltra::PreferenceStore::kAppData).has_value());
    std::size_t entries = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      (void)entry;
      ++entries;
    }
    // The original file and its copy aside (unless the text was empty: a missing state).
    FUZZ_CHECK(text.empty() || entries >= 2);
  }
  return 0;
}
