/*
 * Runs the referral page: the invitation link and code come from the signed-in account's data, and
 * a friend's code is sent to the backend. It also copies to the clipboard and draws the QR
 * picture. sender_, documents_ and siteBase_ are injected; by default they are the backend call,
 * the Documents folder and the settings' web site. enterCode and shareQrCode each hold their own
 * single-flight lease, so repeated taps start nothing, and each pairs one showLoading with one
 * closeLoading.
 */
#include "controller/share_controller.h"

#include <QDir>
#include <QPainter>
#include <QSvgRenderer>
#include <QFile>
#include <QFileInfo>
#include <QBuffer>
#include <QStandardPaths>

#include <charconv>
#include <cmath>

#include "common/app_logger.h"
#include "common/app_settings.h"
#include "common/error_text.h"
#include "common/global_data.h"
#include "generated/l10n.h"
#include "http/app_api.h"
#include "http/app_http.h"
#include "controller/screens.h"
#include "utils/worker_task.h"
#include "veltra/platform/own_file.h"

namespace veltra {

namespace {

// Side in pixels of the shared picture; at this size drawing and encoding run on a worker.
constexpr int kSharePixels = 4000;

// Writes the picture as PNG to the file, replacing it; false (and logged) when it could not.
// Safe on any thread.
bool writePng(const QImage& image, const QString& file) {
  if (image.isNull()) {
    AppLogger::warn(QStringLiteral("QR picture: nothing was drawn"));
    return false;
  }
  // Creates the folder when it is missing; if that fails, the write below fails and is logged.
  QDir().mkpath(QFileInfo(file).absolutePath());
  // The picture is encoded into memory first, so a failed encode writes nothing to the file.
  QByteArray png;
  QBuffer buffer(&png);
  if (!buffer.open(QIODevice::WriteOnly) || !image.save(&buffer, "PNG")) {
    AppLogger::warn(QStringLiteral("QR picture could not be encoded"));
    return false;
  }
  // A link or another user's file at the name is never written through.
  std::string why;
  if (!platform::replaceOwnFile(QDir::toNativeSeparators(file).toStdString(), png.toStdString(), false,
                                &why)) {
    AppLogger::warn(QStringLiteral("QR picture could not be written: ") + QString::fromStdString(why));
    return false;
  }
  return true;
}

// The service's web site of the settings file (the sign-in callback's site).
QString defaultSiteBase() { return AppSettings::current().serviceWebSite; }

}  // namespace

ShareController::ShareController(QObject* parent) : ShareController({}, {}, defaultSiteBase(), parent) {}

ShareController::ShareController(CodeSender sender, FolderSource documents, QString siteBase, QObject* parent)
    : QObject(parent),
      sender_(std::move(sender)),
      documents_(std::move(documents)),
      siteBase_(std::move(siteBase)) {
  if (!sender_) {
    sender_ = [](Json body) { return AppApi::enterCode(std::move(body)); };
  }
  if (!documents_) {
    documents_ = [] { return QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation); };
  }
  // Trailing slashes are stripped so the link joins the base with exactly one: a base ending in
  // "//" ends in none before "/share?code=" is added.
  while (siteBase_.endsWith(QLatin1Char('/'))) {
    siteBase_.chop(1);
  }
}

QString ShareController::invitationLink(const QString& siteBase, std::optional<std::int64_t> userNumber) {
  QString link = siteBase + QStringLiteral("/share?code=");
  if (userNumber) {
    link += QString::number(*userNumber);
  }
  return link;
}

QString ShareController::formatEarn(double value) {
  if (std::isnan(value)) {
    return QStringLiteral("NaN");
  }
  if (std::isinf(value)) {
    return value > 0 ? QStringLiteral("Infinity") : QStringLiteral("-Infinity");
  }
  // std::to_chars with a format and no precision writes the shortest text that reads back as the
  // same double, here in fixed notation. 400 characters hold the largest doubles (309 integer
  // digits) and the smallest (about 324 decimals). Example: 12 is written as "12", which then
  // becomes "12.0".
  char buffer[400];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  QString text = QString::fromLatin1(buffer, static_cast<int>(result.ptr - buffer));
  if (!text.contains(QLatin1Char('.'))) {
    text += QStringLiteral(".0");
  }
  return text;
}

std::optional<std::int64_t> ShareController::parseInvitationCode(const QString& typed) {
  const QString code = typed.trimmed();
  // Eighteen digits keep the value under 10^18, below the int64 maximum, so the loop cannot
  // overflow. Leading zeros are accepted, so "007" gives 7, while "000" gives 0 and is refused.
  if (code.isEmpty() || code.size() > 18) {
    return std::nullopt;
  }
  std::int64_t value = 0;
  for (const QChar c : code) {
    if (c < QLatin1Char('0') || c > QLatin1Char('9')) {
      return std::nullopt;
    }
    value = value * 10 + (c.unicode() - '0');
  }
  if (value == 0) {
    return std::nullopt;
  }
  return value;
}

QString ShareController::invitationLink() const {
  return invitationLink(siteBase_, GlobalData::appData().userData.userNumber);
}

QString ShareController::invitationCode() const {
  const auto number = GlobalData::appData().userData.userNumber;
  return number ? QString::number(*number) : QString();
}

std::int64_t ShareController::agentNum() const { return GlobalData::appData().userData.agentNum; }

double ShareController::earn() const { return GlobalData::appData().userData.earn; }

QCoro::Task<bool> ShareController::enterCode(QString typed) {
  const std::optional<std::int64_t> code = parseInvitationCode(typed);
  if (!code) {
    Screens::of().toast(S::of().pleaseEnterYourFriendsInvitationCode());
    co_return false;
  }
  // The code is checked before the lease is taken, so a malformed code is refused with its toast
  // even while a submit runs.
  SingleFlight::Lease lease = codeSubmit_.tryStart();
  if (!lease) {
    AppLogger::http(QStringLiteral("invitation code already being sent; the repeated submit is dropped"));
    co_return false;
  }
  QPointer<ShareController> self(this);
  Screens::of().showLoading();
  bool ok = false;
  try {
    // The backend's answer is not used; completing without an exception counts as success.
    auto request = sender_(Json{{"userNumber", *code}});
    auto answer = co_await request;
    (void)answer;
    ok = true;
    Screens::of().toast(S::of().submitSuccessful());
  } catch (const ApiError& e) {
    Screens::of().toast(e.text());
  } catch (...) {
    AppLogger::warn(QStringLiteral("enter share code failed: ") +
                    describeException(std::current_exception()));
    Screens::of().toast(describeException(std::current_exception()));
  }
  // Reached on every path after showLoading, keeping the counted indicator balanced.
  Screens::of().closeLoading();
  (void)self;
  co_return ok;
}

namespace {

bool copyToClipboard(const QString& text, const QString& success) {
  bool copied = false;
  try {
    // A throwing clipboard counts as a refusal, and the toast then says the clipboard did not take
    // the text.
    copied = Screens::of().copyText(text);
  } catch (...) {
    copied = false;
  }
  Screens::of().toast(copied ? success : S::of().theClipboardDidNotTakeTheText());
  return copied;
}

}  // namespace

bool ShareController::copyCode() { return copyToClipboard(invitationCode(), S::of().copySuccessful()); }

bool ShareController::copyLink() {
  // The link's answer is the same English text in every language.
  return copyToClipboard(invitationLink(), QStringLiteral("Copy successful"));
}

QString ShareController::qrPicturePath() const {
  return QDir(documents_()).filePath(QStringLiteral("Veltra_QR.png"));
}

bool ShareController::writePicture(const QImage& image) {
  // Without a Documents folder, qrPicturePath would be a bare file name relative to the working
  // directory, so nothing is written.
  if (documents_().isEmpty()) {
    AppLogger::warn(QStringLiteral("QR picture: no Documents folder"));
    return false;
  }
  return writePng(image, qrPicturePath());
}

bool ShareController::writePlainQrPicture(int pixels) {
  // Level L, the lowest error correction, gives the plain code the fewest modules for the link.
  const auto matrix = encodeQr(invitationLink().toUtf8(), QrLevel::L);
  if (!matrix) {
    AppLogger::warn(QStringLiteral("QR code: the link does not fit"));
    return false;
  }
  return writePicture(renderQr(*matrix, pixels, QrStyle{}));
}

QImage ShareController::appIcon(int pixels) {
  QSvgRenderer svg(QStringLiteral(":/assets/images/app_icon.svg"));
  // Falls back to the bundled PNG when the SVG does not load or the size is not positive; that PNG
  // keeps its own size.
  if (svg.isValid() && pixels > 0) {
    QImage icon(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
    icon.fill(Qt::transparent);
    QPainter painter(&icon);
    painter.setRenderHint(QPainter::Antialiasing);
    svg.render(&painter);
    painter.end();
    return icon;
  }
  return QImage(QStringLiteral(":/assets/images/app_icon.png"));
}

QImage ShareController::styledQr(int pixels) const { return styledQr(invitationLink(), pixels); }

QImage ShareController::styledQr(const QString& link, int pixels) {
  const auto matrix = encodeQr(link.toUtf8(), QrLevel::H);
  if (!matrix) {
    return {};
  }
  QrStyle style;
  style.rounded = true;
  // Level H, the highest error correction, goes with an icon a fifth of the picture's side: 4000
  // pixels give an 800-pixel icon.
  style.icon = appIcon(pixels / 5);
  return renderQr(*matrix, pixels, style);
}

QCoro::Task<bool> ShareController::shareQrCode(QSize window) {
  // A second tap while the picture is being drawn starts nothing.
  SingleFlight::Lease lease = share_.tryStart();
  if (!lease) {
    co_return false;
  }
  // Checked before the loading indicator is shown, so this early return has no closeLoading to
  // make.
  if (documents_().isEmpty()) {
    AppLogger::warn(QStringLiteral("QR picture: no Documents folder"));
    Screens::of().toast(S::of().theQrPictureCouldNotBeSaved());
    co_return false;
  }
  QPointer<ShareController> self(this);
  Screens::of().showLoading();
  const QString file = qrPicturePath();
  bool written = false;
  try {
    // About 1.5 s of drawing and PNG encoding at this size: not on the interface thread.
    auto draw = runOnWorker<bool>(
        [link = invitationLink(), file] { return writePng(styledQr(link, kSharePixels), file); });
    written = co_await draw;
  } catch (...) {
    AppLogger::warn(QStringLiteral("QR picture failed: ") + describeException(std::current_exception()));
  }
  // Closed before the controller check, so the indicator is balanced even when the controller is
  // gone.
  Screens::of().closeLoading();
  if (!self) {
    co_return false;
  }
  lease.release();
  if (!written) {
    Screens::of().toast(S::of().theQrPictureCouldNotBeSaved());
    co_return false;
  }
  // The anchor covers the left two thirds of the window: a window of 1200 x 800 gives (0, 0, 800,
  // 800).
  const QRect anchor(0, 0, window.width() * 2 / 3, window.height());
  bool shared = false;
  try {
    auto task = Screens::of().shareFiles(QStringList{file}, anchor);
    shared = co_await task;
  } catch (...) {
    AppLogger::warn(QStringLiteral("share failed: ") + describeException(std::current_exception()));
  }
  if (!self) {
    co_return shared;
  }
  // Whether or not a folder or a share sheet opened, say where the picture is: a file manager
  // that fails after it started tells the application nothing.
  // The path reads left to right inside a right-to-left sentence too.
  const QString path = QChar(0x2066) + QDir::toNativeSeparators(file) + QChar(0x2069);
  Screens::of().toast(S::of().theQrPictureWasSavedTo().arg(path));
  co_return shared;
}

}  // namespace veltra
