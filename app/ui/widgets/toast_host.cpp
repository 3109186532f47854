#include "ui/widgets/toast_host.h"

#include <QEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QTextLayout>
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
constexpr int kTopMargin = 16;
constexpr int kGap = 8;
// A long text (a backend message of kilobytes) is cut after this many lines.
constexpr int kMaxLines = 6;
// The style sheet's padding around the text.
constexpr int kPaddingX = 16;
constexpr int kPaddingY = 9;

// The text as the bubble shows it, at most maxLines lines of at most `width`: broken where it
// would wrap (inside a word too long for a line as well), and when text is left over the last
// line ends in an ellipsis. A text that fits keeps every character; only line breaks are added.
QString boundedLines(const QString& text, const QFont& font, int width, int maxLines, int* widest) {
  QString flow = text;
  flow.replace(QLatin1Char('\n'), QChar::LineSeparator);
  QTextLayout layout(flow, font);
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  option.setTextDirection(text.isRightToLeft() ? Qt::RightToLeft : Qt::LeftToRight);
  layout.setTextOption(option);
  QStringList lines;
  bool cut = false;
  layout.beginLayout();
  for (;;) {
    QTextLine line = layout.createLine();
    if (!line.isValid()) break;
    line.setLineWidth(width);
    if (lines.size() == maxLines) {
      cut = true;
      break;
    }
    QString part = flow.mid(line.textStart(), line.textLength());
    if (part.endsWith(QChar::LineSeparator)) part.chop(1);
    lines << part;
  }
  layout.endLayout();
  const QFontMetrics metrics(font);
  if (cut) {
    // The last line takes the rest of the text, on one line, cut with an ellipsis.
    QString rest = flow.mid(layout.lineAt(maxLines - 1).textStart());
    rest.replace(QChar::LineSeparator, QLatin1Char(' '));
    lines.back() = metrics.elidedText(rest.simplified(), Qt::ElideRight, width);
  }
  *widest = 0;
  for (const QString& line : lines) {
    QString visible = line;
    while (!visible.isEmpty() && visible.back().isSpace()) visible.chop(1);
    *widest = std::max(*widest, metrics.horizontalAdvance(visible));
  }
  return lines.join(QLatin1Char('\n'));
}

// One line when the text fits, else wrapped at the widest width and cut after a few lines, so a
// bubble is never taller than what the window has room for.
void fitBubble(QLabel* bubble, int maxWidth, int roomHeight) {
  bubble->ensurePolished();
  const QFontMetrics metrics(bubble->font());
  const int frameX = 2 * kPaddingX + 2;
  const int frameY = 2 * kPaddingY;
  const int lines = std::clamp((roomHeight - frameY) / std::max(1, metrics.lineSpacing()), 1, kMaxLines);
  int widest = 0;
  const QString shown = boundedLines(bubble->property("fullText").toString(), bubble->font(),
                                     maxWidth - frameX, lines, &widest);
  bubble->setText(shown);
  bubble->setFixedWidth(std::min(maxWidth, widest + frameX));
  bubble->setFixedHeight(bubble->sizeHint().height());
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
  bubble->setProperty("fullText", text);
  bubble->setObjectName(QStringLiteral("toast"));
  bubble->setAccessibleName(text);
  // Broken into lines by fitBubble: a word longer than the bubble is broken too.
  bubble->setWordWrap(false);
  bubble->setAlignment(Qt::AlignCenter);
  bubble->setStyleSheet(QStringLiteral("QLabel#toast { background: %1; color: %2; border-radius: 10px;"
                                       " padding: %3px %4px; font-size: 14px; }")
                            .arg(Colors::css(Colors::toastBackground), Colors::css(Colors::white))
                            .arg(kPaddingY)
                            .arg(kPaddingX));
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
    if (entry.bubble) texts << entry.bubble->property("fullText").toString();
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
    auto* bubble = static_cast<QLabel*>(it->bubble.data());
    if (bubble == nullptr) {
      continue;
    }
    fitBubble(bubble, std::min(kBubbleMaxWidth, std::max(120, width() - 40)), bottom - kTopMargin);
    bubble->move((width() - bubble->width()) / 2, bottom - bubble->height());
    // Older toasts that no longer fit above the newer ones wait unseen for their time to end.
    bubble->setVisible(bottom - bubble->height() >= kTopMargin);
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
