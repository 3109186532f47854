/*
 * Shows the account controller's message list as painted cards in a list view, or an empty-state
 * picture when there are none. MsgListModel holds its own copy of the messages and hands out
 * title, content and unread flag by role, and MsgDelegate reads those roles to size and paint each
 * row. MsgPage reloads the model whenever the controller reports a change. A click looks the row's
 * message up again, opens a dialog in a coroutine and sends the read mark straight away. Without a
 * registered controller the list stays empty and no read mark is sent.
 */
#include "ui/pages/msg/msg_page.h"

#include "common/app_logger.h"
#include "controller/controller_registry.h"
#include "controller/user_controller.h"
#include "generated/l10n.h"
#include "ui/dialog/dialog_host.h"
#include "ui/pages/account/account_styles.h"
#include "ui/style/colors.h"

#include <QEvent>
#include <QFontMetrics>
#include <QLabel>
#include <QListView>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QScrollBar>
#include <QStackedLayout>
#include <QStyledItemDelegate>
#include <QTextLayout>

namespace veltra {

namespace {

// Every text the model returns is cut to this many characters, so a very long message never
// reaches text layout or elision whole.
constexpr int kMaxTextChars = 2000;  // what a row ever draws of a message text

// An absent field reads as an empty string; a present one is converted from UTF-8 and truncated to
// kMaxTextChars.
QString text(const std::optional<std::string>& v) {
  return QString::fromStdString(v.value_or("")).left(kMaxTextChars);
}

// A card per row: the title on one line, the content in grey on at most two, a red dot while unread.
class MsgDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;

  // The height ignores the index: three paddings, one title line, two body lines and one row gap.
  // For example, pad 16, gap 8, title height 20 and line spacing 18 give 48 + 20 + 36 + 8 = 112.
  // This matches the view's setUniformItemSizes.
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const override {
    const QFontMetrics title(titleFont());
    const QFontMetrics body(bodyFont());
    return QSize(option.rect.width(), pad() * 3 + title.height() + body.lineSpacing() * 2 + gap());
  }

  void paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    p->save();
    p->setRenderHint(QPainter::Antialiasing);
    // The card is inset by pad() at the sides and half a gap at the top and bottom, so two
    // neighbouring cards show one full gap between them.
    const QRect card = option.rect.adjusted(pad(), gap() / 2, -pad(), -gap() / 2);
    QPainterPath path;
    // The half-pixel inset puts the one-pixel antialiased border on whole pixels, inside the card.
    path.addRoundedRect(QRectF(card).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
    p->fillPath(path, Colors::qcolor(option.state & QStyle::State_MouseOver ? Colors::messageCardHover
                                                                            : Colors::white));
    p->setPen(Colors::qcolor(Colors::cardBorder));
    p->drawPath(path);
    const bool rtl = option.direction == Qt::RightToLeft;
    const QRect content = card.adjusted(pad(), pad(), -pad(), -pad());
    // The dot is centred on the top trailing corner of the content area: the right corner in
    // left-to-right, the left corner in right-to-left.
    if (index.data(MsgListModel::UnreadRole).toBool()) {
      const int d = dot();
      const QRect dotRect(rtl ? content.left() - d / 2 : content.right() - d / 2, content.top() - d / 2, d,
                          d);
      p->setPen(Qt::NoPen);
      p->setBrush(Colors::qcolor(Colors::red));
      p->drawEllipse(dotRect);
    }
    const QFont tf = titleFont();
    const QFontMetrics tm(tf);
    // The text always gives up dot() pixels on the trailing side, read or unread, so it never runs
    // under the dot and does not shift when the dot goes away.
    const QRect textArea = content.adjusted(rtl ? dot() : 0, 0, rtl ? 0 : -dot(), 0);
    p->setFont(tf);
    p->setPen(Colors::qcolor(Colors::messageTitleText));
    // Rows start at the page's leading edge; each text keeps its own reading order.
    const Qt::Alignment align = (rtl ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignAbsolute | Qt::AlignTop;
    const QString title = index.data(MsgListModel::TitleRole).toString();
    // The painter's direction follows the title's own script, while AlignAbsolute keeps the
    // alignment tied to the page's leading edge.
    p->setLayoutDirection(title.isRightToLeft() ? Qt::RightToLeft : Qt::LeftToRight);
    p->drawText(QRect(textArea.left(), textArea.top(), textArea.width(), tm.height()),
                align | Qt::TextSingleLine, tm.elidedText(title, Qt::ElideRight, textArea.width()));
    const QFont bf = bodyFont();
    const QFontMetrics bm(bf);
    p->setFont(bf);
    p->setPen(Colors::qcolor(Colors::messageBodyText));
    const QString body = index.data(MsgListModel::ContentRole).toString();
    p->setLayoutDirection(body.isRightToLeft() ? Qt::RightToLeft : Qt::LeftToRight);
    const QStringList lines = twoLines(body, bf, textArea.width());
    // The body starts below the title line plus half a pad; each further line moves down by the
    // body font's line spacing.
    int y = textArea.top() + tm.height() + pad() / 2;
    for (const QString& line : lines) {
      p->drawText(QRect(textArea.left(), y, textArea.width(), bm.height()), align | Qt::TextSingleLine, line);
      y += bm.lineSpacing();
    }
    p->restore();
  }

 private:
  static int pad() { return accountui::margin(); }
  static int gap() { return accountui::spacing(); }
  static int dot() { return 8; }
  static QFont titleFont() { return accountui::font(accountui::Text::emphasis); }
  static QFont bodyFont() { return accountui::font(accountui::Text::body); }

  // At most two lines, the second cut with an ellipsis when the text goes on.
  static QStringList twoLines(QString text, const QFont& font, int width) {
    text.replace(QLatin1Char('\n'), QLatin1Char(' '));
    QStringList out;
    QTextLayout layout(text, font);
    layout.beginLayout();
    for (int i = 0; i < 2; ++i) {
      QTextLine line = layout.createLine();
      if (!line.isValid()) break;
      line.setLineWidth(width);
      if (i == 1) {
        // This takes the rest of the text, not just the laid-out line's length, which is what
        // makes the elision show that more follows.
        out << QFontMetrics(font).elidedText(text.mid(line.textStart()), Qt::ElideRight, width);
      } else {
        out << text.mid(line.textStart(), line.textLength()).trimmed();
      }
    }
    layout.endLayout();
    return out;
  }
};

}  // namespace

int MsgListModel::rowCount(const QModelIndex& parent) const {
  // A flat list: any valid parent has no children.
  return parent.isValid() ? 0 : static_cast<int>(messages_.size());
}

QVariant MsgListModel::data(const QModelIndex& index, int role) const {
  const MessageItem* m = at(index.row());
  if (!m) return {};
  switch (role) {
    case TitleRole:
      return text(m->title);
    case ContentRole:
      return text(m->content);
    case UnreadRole:
      // A missing read flag counts as unread, so such a message shows the dot.
      return !m->isRead.value_or(false);
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole:
      // The display and accessible text joins title and content with ". " so a screen reader hears
      // both.
      return text(m->title) + QStringLiteral(". ") + text(m->content);
    default:
      return {};
  }
}

void MsgListModel::setMessages(std::vector<MessageItem> messages) {
  // A full reset: the old vector's storage is released here, so pointers returned by at() before
  // this call must not be used after it.
  beginResetModel();
  messages_ = std::move(messages);
  endResetModel();
}

// Gives nullptr for any row out of range, including -1 from an invalid index, so every caller
// checks the result.
const MessageItem* MsgListModel::at(int row) const {
  return row >= 0 && row < static_cast<int>(messages_.size()) ? &messages_[static_cast<std::size_t>(row)]
                                                              : nullptr;
}

// The empty label is added to the stack first and the list second; rebuild() picks which one is
// shown.
MsgPage::MsgPage(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("msgPage"));
  stack_ = new QStackedLayout(this);
  empty_ = new QLabel(this);
  empty_->setObjectName(QStringLiteral("msgEmpty"));
  empty_->setAlignment(Qt::AlignCenter);
  empty_->setPixmap(accountui::icon(QStringLiteral("no_message.svg"), accountui::emptyImageSize()));
  stack_->addWidget(empty_);
  list_ = new QListView(this);
  list_->setObjectName(QStringLiteral("msgList"));
  list_->setFrameShape(QFrame::NoFrame);
  // Uniform sizes let the view use one sizeHint for every row, which matches the delegate's
  // index-independent height.
  list_->setUniformItemSizes(true);
  // Without mouse tracking the delegate would never see State_MouseOver, and the hover colour
  // would not appear.
  list_->setMouseTracking(true);
  list_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  list_->setSelectionMode(QAbstractItemView::NoSelection);
  list_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  list_->setStyleSheet(QStringLiteral("QListView { background: transparent; }"));
  model_ = new MsgListModel(this);
  list_->setModel(model_);
  list_->setItemDelegate(new MsgDelegate(list_));
  stack_->addWidget(list_);
  // The row is looked up again at click time; an out-of-range row is ignored.
  connect(list_, &QListView::clicked, this, [this](const QModelIndex& index) {
    if (const MessageItem* m = model_->at(index.row())) openMessage(*m);
  });
  // The connection is made only when a controller is registered at construction; one registered
  // later does not trigger rebuilds.
  if (auto* c = controller()) connect(c, &UserController::changed, this, &MsgPage::rebuild);
  rebuild();
}

UserController* MsgPage::controller() const {
  return ControllerRegistry::has<UserController>() ? &ControllerRegistry::find<UserController>() : nullptr;
}

// On a language change, both accessible names are read again from the current strings.
void MsgPage::changeEvent(QEvent* event) {
  if (event->type() == QEvent::LanguageChange) {
    const S s = S::of();
    empty_->setAccessibleName(s.messageCenter());
    list_->setAccessibleName(s.messageCenter());
  }
  QWidget::changeEvent(event);
}

void MsgPage::rebuild() {
  UserController* c = controller();
  std::vector<MessageItem> messages = c ? c->messageList() : std::vector<MessageItem>{};
  const bool none = messages.empty();
  // The scroll value is read before the model reset and written back after it, to keep the
  // reader's place across a refresh.
  const int scroll = list_->verticalScrollBar() ? list_->verticalScrollBar()->value() : 0;
  model_->setMessages(std::move(messages));
  list_->verticalScrollBar()->setValue(scroll);
  // An empty list shows the empty-state picture instead of a blank list view.
  stack_->setCurrentWidget(none ? static_cast<QWidget*>(empty_) : list_);
  const S s = S::of();
  empty_->setAccessibleName(s.messageCenter());
  list_->setAccessibleName(s.messageCenter());
}

void MsgPage::openMessage(const MessageItem& item) {
  QPointer<MsgPage> self(this);
  // The click handler passes a reference into the model's vector, which a rebuild replaces; the
  // copy stays valid for the dialog and the read mark.
  const MessageItem copy = item;
  if (copy.type && *copy.type == MessageItem::kLinkType) {
    // The page and the message are coroutine parameters, not captures, so the coroutine frame owns
    // its copies after the temporary lambda is gone.
    [](QPointer<MsgPage> page, MessageItem m) -> QCoro::Task<> {
      try {
        const S s = S::of();
        const QString title = text(m.title);
        const QString message = text(m.content);
        const QString okLabel = s.learnMore();
        const QString cancelLabel = s.cancel();
        auto alert = DialogHost::confirmAlert(title, message, okLabel, cancelLabel);
        const bool ok = co_await std::move(alert);
        // The link is opened only after a confirmed dialog, and only while the page still exists;
        // the QPointer becomes null if the page was destroyed while the dialog was open.
        if (!ok || !page) co_return;
        if (auto* c = page->controller()) c->openMessageLink(m);
      } catch (...) {
        // Any exception from the dialog is logged inside the coroutine rather than carried out of
        // it.
        AppLogger::error(QStringLiteral("message dialog failed"));
      }
    }(self, copy);
  } else {
    [](MessageItem m) -> QCoro::Task<> {
      try {
        const S s = S::of();
        const QString title = text(m.title);
        const QString message = text(m.content);
        const QString okLabel = s.ok();
        auto alert = DialogHost::plainAlert(title, message, okLabel);
        co_await std::move(alert);
      } catch (...) {
        AppLogger::error(QStringLiteral("message dialog failed"));
      }
    }(copy);
  }
  // At once, without waiting for the dialog.
  if (auto* c = controller()) {
    // An absent id or an id of zero counts as no id; the whole message then goes to readWithoutId.
    if (copy.id && *copy.id != 0) {
      c->read(*copy.id);
    } else {
      c->readWithoutId(copy);
    }
  }
}

}  // namespace veltra
