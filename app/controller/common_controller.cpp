/*
 * Keeps the interface state that belongs to no account: page and tab selection, the language, and
 * the three saved switches. Every setter writes through GlobalData::settings and saveAppData
 * before it emits changed(). Outside effects go through the Deps callbacks; the constructor fills
 * the empty ones with the screens' versions, except the two refresh hooks. The language comes from
 * the saved state. readInitLang may then take a one-time choice from the installer's
 * ServiceCfg.ini and appends a mark so that the choice is not taken again.
 */
#include "controller/common_controller.h"

#include "common/app_logger.h"
#include "common/error_text.h"
#include "common/global_data.h"
#include "controller/screens.h"
#include "generated/intl/languages.h"
#include "generated/l10n.h"

#include <QDir>
#include <QFile>
#include <QLocale>
#include <QStringDecoder>
#include <QStringEncoder>

#include "veltra/platform/own_file.h"

#include <exception>

namespace veltra {

namespace {

// A page key and the sidebar tab it highlights; "account" and "login" share tab 1.
struct PageRow {
  const char* key;
  int tab;
};

constexpr PageRow kPages[] = {
    {"home", 0}, {"setting", 4}, {"account", 1}, {"share", 2}, {"login", 1}, {"msg", 3},
};

// The installer's file as Windows installers write it, with the encoding to append in: UTF-16
// in either byte order (with or without a byte-order mark), UTF-8, else the ANSI code page
// (none: its bytes are appended as ASCII, which every ANSI code page shares).
struct IniText {
  QString text;
  std::optional<QStringConverter::Encoding> encoding;
};

IniText decodeIni(const QByteArray& bytes) {
  std::optional<QStringConverter::Encoding> utf16;
  if (bytes.startsWith("\xFF\xFE")) {
    utf16 = QStringConverter::Utf16LE;
  } else if (bytes.startsWith("\xFE\xFF")) {
    utf16 = QStringConverter::Utf16BE;
  } else if (bytes.contains('\0')) {
    // No text of UTF-8 or an ANSI code page holds a NUL; ASCII in UTF-16 has one per character.
    qsizetype even = 0;
    qsizetype odd = 0;
    for (qsizetype i = 0; i < bytes.size(); ++i) {
      if (bytes[i] == '\0') ++(i % 2 == 0 ? even : odd);
    }
    // Without a byte-order mark, the position of the NULs decides: "A\0B\0" has NULs at indices 1
    // and 3, so odd is 2 and even is 0, which gives little-endian. A tie also picks little-endian.
    utf16 = odd >= even ? QStringConverter::Utf16LE : QStringConverter::Utf16BE;
  }
  if (utf16) {
    QStringDecoder decoder(*utf16, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(bytes);
    // The stateless decoder's error flag and an odd byte count each reject the file.
    if (decoder.hasError() || bytes.size() % 2 != 0) {
      throw std::runtime_error("the text is not valid UTF-16");
    }
    return {std::move(text), utf16};
  }
  // Text that is not valid UTF-8 falls through to the ANSI reading, which reports no encoding.
  QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  QString text = utf8.decode(bytes);
  if (!utf8.hasError()) {
    return {std::move(text), QStringConverter::Utf8};
  }
#ifdef _WIN32
  QStringDecoder ansi(QStringDecoder::System, QStringDecoder::Flag::Stateless);
#else
  // The language names are ASCII: any ANSI code page reads them alike.
  QStringDecoder ansi(QStringDecoder::Latin1, QStringDecoder::Flag::Stateless);
#endif
  return {ansi.decode(bytes), std::nullopt};
}

QString canonicalCode(const QString& code) {
  LocaleTag tag;
  tag.languageCode = code.trimmed().toStdString();
  return QString::fromStdString(tag.canonicalLanguageCode());
}

}  // namespace

// Only the callbacks left empty get a default; refreshNodes and refreshAccount stay empty and are
// checked before each use.
CommonController::CommonController(Deps deps, QObject* parent) : QObject(parent), deps_(std::move(deps)) {
  if (!deps_.applyLocale) {
    deps_.applyLocale = [](const QString& code) { Screens::of().applyLocale(code); };
  }
  if (!deps_.toast) {
    deps_.toast = [](const QString& text) { Screens::of().toast(text); };
  }
  if (!deps_.setLaunchAtStartup) {
    deps_.setLaunchAtStartup = [](bool enable, QString* error) {
      return Screens::of().setLaunchAtStartup(enable, error);
    };
  }
  if (!deps_.launchAtStartupEnabled) {
    deps_.launchAtStartupEnabled = [] { return Screens::of().launchAtStartupEnabled(); };
  }
  // With no saved language, construction touches neither the locale nor the installer's file.
  if (!GlobalData::appData().currentLocale.empty()) {
    initLocale();
  }
}

CommonController::~CommonController() = default;

const std::vector<LanguageEntry>& CommonController::languageList() {
  // Built once, on the first call, from the generated rows, and kept for the program's lifetime;
  // pageKeys works the same way.
  static const std::vector<LanguageEntry> list = [] {
    auto text = [](std::string_view s) {
      return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
    };
    std::vector<LanguageEntry> out;
    for (const intl::LanguageRow& row : intl::languages()) {
      out.push_back({text(row.englishName), text(row.nativeName), text(row.code)});
    }
    return out;
  }();
  return list;
}

const QStringList& CommonController::pageKeys() {
  static const QStringList keys = [] {
    QStringList out;
    for (const PageRow& row : kPages) {
      out << QString::fromLatin1(row.key);
    }
    return out;
  }();
  return keys;
}

std::optional<int> CommonController::getTabIndex(const QString& key) {
  std::optional<int> tab;
  // Scans every row without stopping; the keys are distinct, so at most one row matches.
  for (const PageRow& row : kPages) {
    if (key == QLatin1String(row.key)) {
      tab = row.tab;
    }
  }
  if (!tab) {
    return tab;
  }
  // A failed refresh is only logged, and the tab is still returned, so navigation goes ahead.
  try {
    if (key == QLatin1String("home")) {
      if (deps_.refreshNodes) deps_.refreshNodes();
    } else if (key == QLatin1String("account") || key == QLatin1String("login") ||
               key == QLatin1String("share")) {
      if (deps_.refreshAccount) deps_.refreshAccount();
    }
  } catch (const std::exception& e) {
    AppLogger::error(QStringLiteral("page refresh failed"), describeException(std::current_exception()));
  }
  return tab;
}

void CommonController::toPage(const QString& key) {
  const std::optional<int> tab = getTabIndex(key);
  if (!tab) {
    AppLogger::ui(QStringLiteral("toPage: unknown page key ") + key.left(64), AppLogLevel::warn);
    return;
  }
  setItemIndex(*tab);
  AppLogger::ui(QStringLiteral("Page: ") + key);
  // The page index is the key's position in pageKeys, not its tab: "login" gives tab 1 but page 4.
  const int index = static_cast<int>(pageKeys().indexOf(key));
  pageIndex_ = index;
  Q_EMIT pageRequested(index);
}

void CommonController::setItemIndex(double index) {
  // changed() is emitted even when the index is the same.
  itemIndex_ = index;
  Q_EMIT changed();
}

void CommonController::setLocale(const QString& code) {
  QString canonical = canonicalCode(code);
  // Input that canonicalizes to an empty code falls back to "en".
  if (canonical.isEmpty()) {
    canonical = QStringLiteral("en");
  }
  // Saved before the interface switches, so a failing applyLocale still leaves the choice stored,
  // and both signals still fire.
  GlobalData::settings({}).currentLocale = canonical.toStdString();
  GlobalData::saveAppData();
  try {
    deps_.applyLocale(canonical);
  } catch (const std::exception& e) {
    AppLogger::error(QStringLiteral("locale switch failed"), describeException(std::current_exception()));
  }
  Q_EMIT localeChanged(canonical);
  Q_EMIT changed();
}

void CommonController::initLocale() {
  setLocale(QString::fromStdString(GlobalData::appData().currentLocale));
  // Order matters: the installer's file is read second and can override the stored language.
  readInitLang();
}

void CommonController::readInitLang() {
  const QString folder = deps_.workingFolder.isEmpty() ? QDir::currentPath() : deps_.workingFolder;
  const QString path = QDir(folder).filePath(QStringLiteral("ServiceCfg.ini"));
  QByteArray bytes;
  std::optional<QStringConverter::Encoding> encoding;
  try {
    QFile file(path);
    if (!file.exists()) {
      return;
    }
    // The size is checked before opening and again on the bytes read, since the file may grow in
    // between; reading kMaxIniBytes + 1 bytes lets the second check see that growth.
    if (file.size() > kMaxIniBytes) {
      throw std::runtime_error("the file is larger than " + std::to_string(kMaxIniBytes) + " bytes");
    }
    if (!file.open(QIODevice::ReadOnly)) {
      throw std::runtime_error("cannot open it: " + file.errorString().toStdString());
    }
    bytes = file.read(kMaxIniBytes + 1);
    if (bytes.size() > kMaxIniBytes) {
      throw std::runtime_error("the file is larger than " + std::to_string(kMaxIniBytes) + " bytes");
    }
    IniText decoded = decodeIni(bytes);
    encoding = decoded.encoding;
    const QString& text = decoded.text;
    // A file that already holds "false", as the mark below does, is neither used nor marked again.
    if (text.contains(QStringLiteral("false"))) {
      return;
    }
    // The first language in table order whose English name appears anywhere in the text wins. The
    // mark is appended even when none matches.
    for (const LanguageEntry& entry : languageList()) {
      if (text.contains(entry.value)) {
        setLocale(entry.type);
        break;
      }
    }
  } catch (const std::exception& e) {
    // A read or decode failure returns before marking, so the file is tried again at the next
    // start.
    AppLogger::error(QStringLiteral("read INI file failed"), describeException(std::current_exception()));
    return;
  }
  // Marks the file as used, in its own encoding, so later starts leave the language alone. A
  // failure is only logged.
  const QString mark = QStringLiteral("\nInit=false\n");
  // The ASCII mark's Latin-1 bytes serve both UTF-8 and the ANSI case; UTF-16 is encoded again in
  // the file's own byte order.
  QByteArray markBytes = mark.toLatin1();
  if (encoding && *encoding != QStringConverter::Utf8) {
    QStringEncoder encoder(*encoding);
    markBytes = encoder.encode(mark);
  }
  // Never through a link, and only into the user's own file.
  std::string why;
  const int fd = platform::openOwnFile(QDir::toNativeSeparators(path).toStdString(),
                                       platform::OwnFileMode::append, &why);
  if (fd < 0) {
    AppLogger::error(QStringLiteral("mark INI file failed"), QString::fromStdString(why));
    return;
  }
  QFile out;
  // AutoCloseHandle hands the descriptor to out, which closes it when it goes away; a short write
  // or a failed flush is logged.
  if (!out.open(fd, QIODevice::WriteOnly | QIODevice::Append, QFileDevice::AutoCloseHandle) ||
      out.write(markBytes) != markBytes.size() || !out.flush()) {
    AppLogger::error(QStringLiteral("mark INI file failed"), out.errorString());
  }
}

QString CommonController::locale() const {
  const std::string& saved = GlobalData::appData().currentLocale;
  return saved.empty() ? QStringLiteral("en") : QString::fromStdString(saved);
}

bool CommonController::autoConnect() const { return GlobalData::appData().autoConnect; }
bool CommonController::background() const { return GlobalData::appData().background; }
bool CommonController::startUp() const { return GlobalData::appData().startUp; }

void CommonController::setAutoConnect(bool value) {
  GlobalData::settings({}).autoConnect = value;
  GlobalData::saveAppData();
  Q_EMIT changed();
}

void CommonController::setBackground(bool value) {
  GlobalData::settings({}).background = value;
  GlobalData::saveAppData();
  Q_EMIT changed();
}

void CommonController::setStartUp(bool value) {
  GlobalData::settings({}).startUp = value;
  GlobalData::saveAppData();
  // The new value is saved and shown first; only a refusal or an exception from the system call
  // reverts it.
  Q_EMIT changed();
  QString error;
  bool ok = false;
  try {
    ok = deps_.setLaunchAtStartup(value, &error);
  } catch (const std::exception& e) {
    error = describeException(std::current_exception());
  }
  if (ok) {
    return;
  }
  AppLogger::error(value ? QStringLiteral("launch at start-up registration failed")
                         : QStringLiteral("launch at start-up removal failed"),
                   error);
  // The switch shows what the system really does.
  bool actual = !value;
  // If this probe throws as well, the switch takes the opposite of the requested value.
  try {
    actual = deps_.launchAtStartupEnabled();
  } catch (const std::exception&) {
  }
  GlobalData::settings({}).startUp = actual;
  GlobalData::saveAppData();
  Q_EMIT changed();
  try {
    // The message is filled with the setting's own name; a failing toast is only logged.
    deps_.toast(S::of().settingCouldNotBeChanged().arg(S::of().runOnSystemStartup()));
  } catch (...) {
    AppLogger::error(QStringLiteral("toast failed"), describeException(std::current_exception()));
  }
}

}  // namespace veltra
