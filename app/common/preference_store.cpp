/*
 * Keeps the application's preferences as one JSON object in memory and rewrites the whole file on
 * every change. open() loads the file, or starts empty when there is none, and copies an
 * unreadable file aside before starting empty; if that copy fails the store stays closed. Values
 * set as text are stored in texts_ with a null placeholder in document_, and serialize() splices
 * the text in at that place. Every setter goes through writeFile(), which replaces the file
 * atomically and records the failure reason. A single process-wide instance lives in a
 * function-local slot.
 */
#include "common/preference_store.h"

#include "common/app_logger.h"
#include "common/error_text.h"
#include "veltra/bounded/bounded_json.h"
#include "veltra/platform/own_file.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>

#include <limits>

#ifndef _WIN32
#include <signal.h>

#include <cerrno>
#endif

namespace veltra {

namespace {

// A function-local static, so the slot exists before first use whatever the order of static
// initialisation.
std::unique_ptr<PreferenceStore>& sharedSlot() {
  static std::unique_ptr<PreferenceStore> slot;
  return slot;
}

// The store's folder is made owner-only when this store creates it; a folder that existed
// before (one named by VELTRA_PREFS_DIR, say) is left as it is.
bool ensureDirectory(const QString& dir) {
  if (QDir(dir).exists()) {
    return true;
  }
  if (!QDir().mkpath(dir)) {
    return false;
  }
#ifndef _WIN32
  QFile::setPermissions(dir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
#endif
  return true;
}

// The files hold the saved state: readable by their owner only (Windows: the per-user folder's ACL).
void makeOwnerOnly(const QString& file) {
#ifndef _WIN32
  QFile::setPermissions(file, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
#else
  Q_UNUSED(file);
#endif
}

// A save that was killed while it wrote left its new file beside the state:
// "preferences.json.tmp-<process>-<n>-<t>", as replaceOwnFile names it. Such a file is removed
// once its writer has ended (on Windows a writer's open file cannot be opened at all), and only
// when it is a regular file of this user; a link there is neither followed nor removed.
void removeStaleTemporaries(const QString& directory) {
  // Example: "preferences.json.tmp-4321-7-99" matches and captures 4321 as the writer's process
  // number; names with a different shape are left alone.
  static const QRegularExpression form(
      QStringLiteral("^%1\\.tmp-([0-9]{1,10})-[0-9]+-[0-9]+$")
          .arg(QRegularExpression::escape(QString::fromLatin1(PreferenceStore::kFileName))));
  const QDir dir(directory);
  const QStringList names =
      dir.entryList({QString::fromLatin1(PreferenceStore::kFileName) + QStringLiteral(".tmp-*")},
                    QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
  for (const QString& name : names) {
    const QRegularExpressionMatch match = form.match(name);
    if (!match.hasMatch()) continue;
#ifndef _WIN32
    // A second start reads the state before it finds the first one running: that one's save
    // may be under way.
    const qint64 writer = match.captured(1).toLongLong();
    // A number that cannot be a pid_t cannot name a running process, so the file is kept rather
    // than the number being cut down.
    if (writer <= 0 || writer > std::numeric_limits<pid_t>::max()) continue;
    // Signal 0 only tests whether the process exists. Success, or any error other than ESRCH (such
    // as EPERM for another user's process), means a writer may still be there, so the file is
    // kept.
    if (::kill(static_cast<pid_t>(writer), 0) == 0 || errno != ESRCH) continue;
#endif
    const QString path = dir.filePath(name);
    std::string why;
    const int fd = platform::openOwnFile(QDir::toNativeSeparators(path).toStdString(),
                                         platform::OwnFileMode::read, &why);
    if (fd < 0) continue;
    QFile opened;
    // The descriptor serves only as the check; AutoCloseHandle makes close() release it, so the
    // file is not held open when it is removed.
    opened.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle);
    opened.close();
    if (QFile::remove(path)) {
      AppLogger::info(QStringLiteral("preference store: removed ") + name +
                      QStringLiteral(", left by a save that did not end"));
    }
  }
}

}  // namespace

PreferenceStore::PreferenceStore(QString directory) : directory_(std::move(directory)) {}

QString PreferenceStore::defaultDirectory() {
  // Any non-empty value is taken as given, even a relative one; the APPDATA and XDG values below
  // must be absolute or they are ignored.
  const QString overridden = qEnvironmentVariable("VELTRA_PREFS_DIR");
  if (!overridden.isEmpty()) {
    return overridden;
  }
#ifdef _WIN32
  const QString appData = qEnvironmentVariable("APPDATA");
  if (!appData.isEmpty() && QDir::isAbsolutePath(appData)) {
    return QDir(appData).filePath(QStringLiteral("Veltra"));
  }
#else
  const QString xdg = qEnvironmentVariable("XDG_CONFIG_HOME");
  if (!xdg.isEmpty() && QDir::isAbsolutePath(xdg)) {
    return QDir(xdg).filePath(QStringLiteral("Veltra"));
  }
#endif
  return QDir(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation))
      .filePath(QStringLiteral("Veltra"));
}

PreferenceStore& PreferenceStore::shared() {
  auto& slot = sharedSlot();
  // A failed open is not reported here; the caller sees it through isOpen() and setters returning
  // false.
  if (!slot) {
    slot = std::make_unique<PreferenceStore>(defaultDirectory());
    slot->open();
  }
  return *slot;
}

void PreferenceStore::setSharedDirectory(const QString& directory) {
  sharedSlot() = std::make_unique<PreferenceStore>(directory);
  sharedSlot()->open();
}

QString PreferenceStore::filePath() const {
  return QDir(directory_).filePath(QString::fromLatin1(kFileName));
}

Json PreferenceStore::parseDocument(const std::string& text) {
  // Checked here as well as in open(), because parseDocument is public and can be given text from
  // other sources.
  if (static_cast<std::int64_t>(text.size()) > kMaxFileBytes) {
    throw JsonTypeError("the preference document is larger than its bound");
  }
  // The bound is checked while reading: a deeper tree would exhaust the stack when copied.
  Json doc = veltra::bounded::parseJsonOrThrow<Json>(text, {kMaxDepth});
  jsonio::requireObject(doc, "preference document");
  return doc;
}

std::string PreferenceStore::serialize() const { return serialize(document_, texts_); }

std::string PreferenceStore::serialize(const Json& document,
                                       const std::map<std::string, std::string>& texts) {
  // Without text members the document is dumped directly.
  if (texts.empty()) {
    return document.dump();
  }
  // The estimate covers each text member's key, its text, two quotes, a colon and a comma; the
  // extra 256 bytes cover part of the rest. It is only a reservation, and the string still grows
  // as needed.
  std::size_t size = 2;
  for (const auto& [key, text] : texts) size += key.size() + text.size() + 4;
  std::string out;
  out.reserve(size + 256);
  out += '{';
  bool first = true;
  // The walk follows the document's members, so each text member comes out where its null
  // placeholder stands.
  for (auto it = document.begin(); it != document.end(); ++it) {
    if (!first) out += ',';
    first = false;
    jsonio::appendJsonString(out, it.key());
    out += ':';
    const auto text = texts.find(it.key());
    if (text != texts.end()) {
      // The stored text goes in as it is, without being parsed again.
      out += text->second;
    } else {
      out += it.value().dump();
    }
  }
  out += '}';
  return out;
}

bool PreferenceStore::open() {
  texts_.clear();
  removeStaleTemporaries(directory_);
  const QFileInfo info(filePath());
  // A dangling link reports exists() as false but isSymLink() as true, so it falls through to
  // openOwnFile, which refuses it, instead of being treated as an empty store.
  if (!info.exists() && !info.isSymLink()) {
    document_ = Json::object();
    open_ = true;
    return true;
  }
  std::string why;
  const int fd = platform::openOwnFile(QDir::toNativeSeparators(filePath()).toStdString(),
                                       platform::OwnFileMode::read, &why);
  if (fd < 0) {
    // A link or another user's file in its place: neither read nor replaced.
    AppLogger::error(QStringLiteral("preference store refused; not writing it"), QString::fromStdString(why));
    open_ = false;
    return false;
  }
  QFile file;
  std::string text;
  bool readable = false;
  // A file over kMaxFileBytes is not read at all; readable stays false, so it is kept aside by
  // copying it as a file rather than from its text.
  if (file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle) && file.size() <= kMaxFileBytes) {
    const QByteArray bytes = file.readAll();
    // A read failure shows in error(), not necessarily in an empty result, so the bytes are
    // trusted only when no error is recorded.
    readable = file.error() == QFileDevice::NoError;
    text.assign(bytes.constData(), static_cast<size_t>(bytes.size()));
  }
  file.close();
  QString problem;
  if (readable) {
    try {
      document_ = parseDocument(text);
      open_ = true;
      return true;
    } catch (const std::exception&) {
      problem = describeException(std::current_exception());
    }
  } else {
    problem = QStringLiteral("the file could not be read");
  }
  // Keep what is there before anything replaces it.
  QString copy;
  // When the bytes were read they are written out through keepAside; otherwise the file itself is
  // copied by name, using the same timestamp form.
  if (readable) {
    copy = keepAside("unreadable", text);
  } else {
    const QString target = filePath() + QStringLiteral(".unreadable-") +
                           QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMddTHHmmsszzz"));
    if (QFile::copy(filePath(), target)) {
      makeOwnerOnly(target);
      copy = target;
    }
  }
  // Staying closed makes every setter return false, so the file that could not be preserved is
  // never overwritten.
  if (copy.isEmpty()) {
    AppLogger::error(
        QStringLiteral("preference store unreadable and could not be kept aside; not writing it"), problem);
    open_ = false;
    return false;
  }
  AppLogger::error(QStringLiteral("preference store unreadable, kept as ") + copy, problem);
  document_ = Json::object();
  open_ = true;
  return true;
}

std::optional<Json> PreferenceStore::value(const std::string& key) const {
  const auto it = document_.find(key);
  if (it == document_.end()) {
    return std::nullopt;
  }
  // For a text member, document_ holds only null, so the value is parsed from its text each time;
  // bad text throws here.
  if (const auto text = texts_.find(key); text != texts_.end()) {
    return veltra::bounded::parseJsonOrThrow<Json>(text->second, {kMaxDepth});
  }
  return *it;
}

bool PreferenceStore::withValue(const std::string& key, const std::function<void(const Json&)>& use) const {
  const auto it = document_.find(key);
  if (it == document_.end()) {
    return false;
  }
  if (const auto text = texts_.find(key); text != texts_.end()) {
    use(veltra::bounded::parseJsonOrThrow<Json>(text->second, {kMaxDepth}));
  } else {
    use(*it);
  }
  return true;
}

bool PreferenceStore::setValue(const std::string& key, Json value) {
  if (!open_) {
    return false;
  }
  // Any text held for the key is dropped, so the new tree, not an old text, is what gets written.
  texts_.erase(key);
  document_[key] = std::move(value);
  return writeFile();
}

bool PreferenceStore::setValues(std::vector<std::pair<std::string, Json>> values) {
  if (!open_) {
    return false;
  }
  for (auto& [key, value] : values) {
    texts_.erase(key);
    document_[key] = std::move(value);
  }
  return writeFile();
}

bool PreferenceStore::setValueText(const std::string& key, std::string jsonText) {
  if (!open_) {
    return false;
  }
  // The null keeps the key's place in the document until serialize() puts the text there.
  document_[key] = nullptr;
  texts_[key] = std::move(jsonText);
  return writeFile();
}

bool PreferenceStore::remove(const std::string& key) {
  if (!open_) {
    return false;
  }
  document_.erase(key);
  texts_.erase(key);
  return writeFile();
}

QString PreferenceStore::keepAside(const std::string& tag, const std::string& text) const {
  if (!ensureDirectory(directory_)) {
    return QString();
  }
  const QString base = filePath() + QLatin1Char('.') + QString::fromStdString(tag) + QLatin1Char('-') +
                       QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMddTHHmmsszzz"));
  QString target = base;
  // Example: if base already exists, base-1, then base-2, and so on are tried until a free name is
  // found; NewOnly still refuses a file that appears in between.
  for (int n = 1; QFile::exists(target); ++n) {
    target = base + QLatin1Char('-') + QString::number(n);
  }
  QFile out(target);
  if (!out.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
    return QString();
  }
  makeOwnerOnly(target);
  const auto size = static_cast<qint64>(text.size());
  // A short write or a failed flush removes the partial copy and returns empty, so callers never
  // get the path of an incomplete copy.
  const bool ok = out.write(text.data(), size) == size && out.flush();
  out.close();
  if (!ok) {
    out.remove();
    return QString();
  }
  return target;
}

bool PreferenceStore::writeFile() {
  // Counted before any check, so writeCount() also includes writes that failed because the folder
  // could not be created.
  ++writes_;
  if (!ensureDirectory(directory_)) {
    return false;
  }
  // Every byte must be on the disk before the new file takes the old one's place: a full disk
  // otherwise leaves an empty state behind.
  std::string why;
  // On failure the in-memory document keeps the change, so the next successful write carries it;
  // lastError_ holds the reason until then.
  if (!platform::replaceOwnFile(QDir::toNativeSeparators(filePath()).toStdString(), serialize(), true,
                                &why)) {
    lastError_ = QString::fromStdString(why);
    return false;
  }
  lastError_.clear();
  return true;
}

}  // namespace veltra
