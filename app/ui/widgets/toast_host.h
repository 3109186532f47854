#pragma once

// The toast layer: short texts near the bottom of the window and a counted loading indicator
// that blocks the window while a request the user started runs. One host per window; the
// static Toast helpers reach the latest one and are safe to call when there is none.

#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <chrono>
#include <vector>

#include "services/vpn_connection_service.h"

namespace veltra {

class ToastHost : public QWidget {
  Q_OBJECT

 public:
  // Covers the given window and follows its size.
  explicit ToastHost(QWidget* window);
  ~ToastHost() override;

  static ToastHost* instance();

  void showToast(const QString& text, std::chrono::milliseconds duration);
  void showLoading();
  void closeLoading();
  void dismissAllLoading();
  void dismissAllToasts();

  // The engine's toasts land here.
  static VpnConnectionService::ToastSink sink();

  QStringList visibleTexts() const;
  int loadingCount() const { return loadingCount_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  void relayout();
  void updateInputBlocking();

  struct Entry {
    QPointer<QWidget> bubble;
  };
  std::vector<Entry> toasts_;
  QWidget* spinner_ = nullptr;
  int loadingCount_ = 0;
};

namespace Toast {
inline constexpr std::chrono::milliseconds kDefaultDuration{2000};

void show(const QString& text, std::chrono::milliseconds duration = kDefaultDuration);
void showLoading();
void closeLoading();
void dismissAllLoading();
}  // namespace Toast

}  // namespace veltra
