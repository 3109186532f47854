#pragma once

// The referral page's logic: the invitation link and code, the QR picture, copying, sharing
// and entering a friend's code.

#include <QImage>
#include <QObject>
#include <QRect>
#include <QString>

#include <QCoroTask>

#include <cstdint>
#include <functional>
#include <optional>

#include "common/operation.h"
#include "model/json_read.h"
#include "utils/qr/qr_code.h"

namespace veltra {

class ShareController : public QObject {
  Q_OBJECT

 public:
  // Posts the body to the backend (AppApi::enterCode by default); fails with the text to show.
  using CodeSender = std::function<QCoro::Task<Json>(Json body)>;
  // The folder the QR picture is written to (the user's Documents folder by default).
  using FolderSource = std::function<QString()>;

  explicit ShareController(QObject* parent = nullptr);
  ShareController(CodeSender sender, FolderSource documents, QString siteBase, QObject* parent = nullptr);

  // siteBase + "/share?code=" + the number (nothing after "code=" without one).
  static QString invitationLink(const QString& siteBase, std::optional<std::int64_t> userNumber);
  // Shortest exact decimal form, always with a fractional part: 0 -> "0.0", 12 -> "12.0".
  static QString formatEarn(double value);
  // A friend's code: ASCII digits only (blanks around it ignored), at most 18, not 0.
  static std::optional<std::int64_t> parseInvitationCode(const QString& typed);

  QString invitationLink() const;
  // The account's user number, or an empty text.
  QString invitationCode() const;
  std::int64_t agentNum() const;
  double earn() const;

  // Refuses an empty or non-numeric code with a toast before anything is sent; otherwise posts
  // {"userNumber": n} under the loading indicator and answers with a toast. True on success.
  // Single-flight: a submit while one runs sends nothing and answers false.
  QCoro::Task<bool> enterCode(QString typed);

  // The clipboard; each answers with a toast, and says so when the clipboard refused.
  bool copyCode();
  bool copyLink();

  // <documents>/Veltra_QR.png
  QString qrPicturePath() const;
  // The plain code (level L, square modules) as a picture of the given size, written to the QR
  // picture file. False (and logged) when it could not be drawn or written.
  bool writePlainQrPicture(int pixels);
  // The styled code (level H, rounded modules, the application icon) at 4000 x 4000, drawn and
  // written to the QR picture file on a worker under the loading indicator, then offered through
  // the screens' share facility anchored to (0, 0, w*2/3, h). A call
  // while one runs does nothing; a failure is told with a toast.
  QCoro::Task<bool> shareQrCode(QSize window);

  // The styled picture of the link (also what the page shows).
  QImage styledQr(int pixels) const;
  // Safe on any thread.
  static QImage styledQr(const QString& link, int pixels);
  // The application icon drawn at the size.
  static QImage appIcon(int pixels);

  const QString& siteBase() const { return siteBase_; }

 private:
  bool writePicture(const QImage& image);

  CodeSender sender_;
  FolderSource documents_;
  QString siteBase_;
  SingleFlight codeSubmit_;
  SingleFlight share_;
};

}  // namespace veltra
