#include "ui/widgets/toast_host.h"

#include <QEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>
#include <QVariantAnimation>

#include <algorithm>

#include "common/app_logger.h"
#include "ui/style/colors.h"

namespace veltra {

namespace {

QPointer<ToastHost>& current() {
  static QPointer<ToastHost> host;
  return host;
}

constexpr int kBubbleMaxWidth = 360;
constexpr int kBottomMargin = 48;
constexpr int kGap = 8;

// One line when the text fits, else wrapped at the widest width; never narrower than its words.
void fitBubble(QLabel* bubble, int maxWidth) {
  bubble->ensurePolished();
  const QMargins margins = bubble->contentsMargins();
  const int frame = margins.left() + margins.right() + 2 * bubble->margin() + 34;  // style sheet padding
  const int textWidth = bubble->fontMetrics().horizontalAdvance(bubble->text());
  const int width = std::min(maxWidth, textWidth + frame);
  bubble->setFixedWidth(width);
  bubble->setFixedHeight(bubble->heightForWidth(width));
}

// A rotating arc on a dark rounded square.
class Spinner : public QWidget {
 public:
  explicit Spinner(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("toastLoading"));
    setAccessibleName(QStringLiteral("Loading"));
    setFixedSize(72, 72);
    animation_.setStartValue(0);
    animation_.setEndValue(360);
    animation_.setDuration(900);
    animation_.setLoopCount(-1);
    QObject::connect(&animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
      angle_ = v.toInt();
      update();
    });
  }
  void start() { animation_.start(); }
  void stop() { animation_.stop(); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(Colors::qcolor(Colors::loadingBubble));
    p.drawRoundedRect(rect(), 12, 12);
    QPen pen(Colors::qcolor(Colors::white), 4, Qt::SolidLine, Qt::RoundCap);
    p.setPen(pen);
    const QRectF arc = QRectF(rect()).adjusted(20, 20, -20, -20);
    p.drawArc(arc, -angle_ * 16, 270 * 16);
  }

 private:
  QVariantAnimation animation_;
  int angle_ = 0;
};

}  // namespace

ToastHost::ToastHost(QWidget* window) : QWidget(window) {
  setObjectName(QStringLiteral("toastHost"));
  setAttribute(Qt::WA_TransparentForMouseEvents, true);
  setAttribute(Qt::WA_NoSystemBackground, true);
  window->installEventFilter(this);
  setGeometry(window->rect());
  auto* spinner = new Spinner(this);
  spinner->hide();
  spinner_ = spinner;
  current() = this;
  raise();
  show();
}

ToastHost::~ToastHost() {
  if (current() == this) {
    current() = nullptr;
  }
}

ToastHost* ToastHost::instance() { return current().data(); }

void ToastHost::showToast(const QString& text, std::chrono::milliseconds duration) {
  if (text.isEmpty()) {
    return;
  }
  auto* bubble = new QLabel(this);
  // Toasts carry the backend's texts: never read as markup.
  bubble->setTextFormat(Qt::PlainText);
  bubble->setText(text);
  bubble->setObjectName(QStringLiteral("toast"));
  bubble->setAccessibleName(text);
  bubble->setWordWrap(true);
  bubble->setAlignment(Qt::AlignCenter);
  bubble->setStyleSheet(QStringLiteral("QLabel#toast { background: %1; color: %2; border-radius: 10px;"
                                       " padding: 9px 16px; font-size: 14px; }")
                            .arg(Colors::css(Colors::toastBackground), Colors::css(Colors::white)));
  bubble->show();
  toasts_.push_back({bubble});
  QTimer::singleShot(duration, bubble, [this, bubble] {
    toasts_.erase(std::remove_if(toasts_.begin(), toasts_.end(),
                                 [bubble](const Entry& e) { return e.bubble == bubble || !e.bubble; }),
                  toasts_.end());
    bubble->deleteLater();
    relayout();
  });
  raise();
  relayout();
}

void ToastHost::showLoading() {
  ++loadingCount_;
  updateInputBlocking();
}

void ToastHost::closeLoading() {
  if (loadingCount_ > 0) {
    --loadingCount_;
  }
  updateInputBlocking();
}

void ToastHost::dismissAllLoading() {
  loadingCount_ = 0;
  updateInputBlocking();
}

void ToastHost::dismissAllToasts() {
  for (auto& entry : toasts_) {
    if (entry.bubble) {
      // Gone at once: a toast shown in the same turn must not appear over a dismissed one.
      entry.bubble->hide();
      entry.bubble->deleteLater();
    }
  }
  toasts_.clear();
}

void ToastHost::updateInputBlocking() {
  auto* spinner = static_cast<Spinner*>(spinner_);
  const bool loading = loadingCount_ > 0;
  // While loading the layer takes the clicks, so nothing under it starts a second request.
  setAttribute(Qt::WA_TransparentForMouseEvents, !loading);
  if (loading) {
    spinner->show();
    spinner->start();
    raise();
  } else {
    spinner->stop();
    spinner->hide();
  }
  relayout();
  update();
}

VpnConnectionService::ToastSink ToastHost::sink() {
  return [](const QString& text, std::chrono::milliseconds duration) { Toast::show(text, duration); };
}

QStringList ToastHost::visibleTexts() const {
  QStringList texts;
  for (const auto& entry : toasts_) {
    if (auto* label = qobject_cast<QLabel*>(entry.bubble.data())) {
      texts << label->text();
    }
  }
  return texts;
}

bool ToastHost::eventFilter(QObject* watched, QEvent* event) {
  if (watched == parentWidget()) {
    if (event->type() == QEvent::Resize) {
      setGeometry(parentWidget()->rect());
      relayout();
    } else if (event->type() == QEvent::ChildAdded) {
      // Stay above pages added later.
      QTimer::singleShot(0, this, [this] { raise(); });
    }
  }
  return QWidget::eventFilter(watched, event);
}

void ToastHost::paintEvent(QPaintEvent*) {
  if (loadingCount_ > 0) {
    QPainter p(this);
    p.fillRect(rect(), Colors::qcolor(Colors::loadingScrim));
  }
}

void ToastHost::relayout() {
  int bottom = height() - kBottomMargin;
  for (auto it = toasts_.rbegin(); it != toasts_.rend(); ++it) {
    QWidget* bubble = it->bubble;
    if (!bubble) {
      continue;
    }
    fitBubble(static_cast<QLabel*>(bubble), std::min(kBubbleMaxWidth, std::max(120, width() - 40)));
    bubble->move((width() - bubble->width()) / 2, bottom - bubble->height());
    bottom -= bubble->height() + kGap;
  }
  spinner_->move((width() - spinner_->width()) / 2, (height() - spinner_->height()) / 2);
}

namespace Toast {

void show(const QString& text, std::chrono::milliseconds duration) {
  if (auto* host = ToastHost::instance()) {
    host->showToast(text, duration);
  } else {
    AppLogger::ui(QStringLiteral("toast without a window: ") + text);
  }
}

void showLoading() {
  if (auto* host = ToastHost::instance()) {
    host->showLoading();
  }
}

void closeLoading() {
  if (auto* host = ToastHost::instance()) {
    host->closeLoading();
  }
}

void dismissAllLoading() {
  if (auto* host = ToastHost::instance()) {
    host->dismissAllLoading();
  }
}

}  // namespace Toast

}  // namespace veltra
