/*
 * Shows the upload and download speeds as two right-aligned rows of icon, caption and rate.
 * Captions come from the localized strings and are set again on a language change. setTraffic
 * rewrites the rates and builds each rate's accessible name from its caption, so the captions must
 * hold text first; the constructor calls retranslate before its first setTraffic for this reason.
 */
#include "ui/pages/home/traffic_display.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "generated/l10n.h"
#include "ui/style/colors.h"
#include "ui/style/my_text_style.h"
#include "ui/widget/tinted_icon.h"

namespace veltra {

// For example, 12.345 with unit "kb/s" gives "12.3kb/s", and 0 gives "0.0" plus the unit.
QString formatRate(double value, const QString& unit) { return QString::number(value, 'f', 1) + unit; }

TrafficDisplay::TrafficDisplay(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("trafficDisplay"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(4);
  // Builds one row and writes the new labels into the members passed by reference, so both rows
  // are made the same way.
  auto makeRow = [&](const QString& icon, QLabel*& caption, QLabel*& rate, const QString& name) {
    auto* row = new QHBoxLayout();
    row->setSpacing(4);
    // The leading stretch pushes the icon, caption and rate to the trailing edge.
    row->addStretch(1);
    auto* image = new QLabel(this);
    image->setPixmap(svgPixmap(icon, QSize(14, 14), devicePixelRatioF()));
    image->setFixedSize(14, 14);
    caption = new QLabel(this);
    rate = new QLabel(this);
    rate->setObjectName(name);
    MyTextStyle::regular(Colors::textGrey, 12).apply(caption);
    MyTextStyle::medium(Colors::textDark, 13).apply(rate);
    // Reserving the width of a long sample text stops the row from shifting as the number of
    // digits changes.
    rate->setMinimumWidth(rate->fontMetrics().horizontalAdvance(QStringLiteral("000.0mb/s")));
    rate->setAlignment(Qt::AlignVCenter | Qt::AlignTrailing);
    row->addWidget(image);
    row->addWidget(caption);
    row->addWidget(rate);
    column->addLayout(row);
  };
  makeRow(QStringLiteral(":/assets/images/icon_limit_up@2x.svg"), upCaption_, upRate_,
          QStringLiteral("uploadRate"));
  makeRow(QStringLiteral(":/assets/images/icon_limit_down@2x.svg"), downCaption_, downRate_,
          QStringLiteral("downloadRate"));
  retranslate();
  // Filling in a zero sample means the rates show text before the first real sample arrives.
  setTraffic(Traffic::zero());
}

void TrafficDisplay::setTraffic(const Traffic& sample) {
  upRate_->setText(formatRate(sample.upload, sample.uploadUnit));
  downRate_->setText(formatRate(sample.download, sample.downloadUnit));
  upRate_->setAccessibleName(upCaption_->text() + QLatin1Char(' ') + upRate_->text());
  downRate_->setAccessibleName(downCaption_->text() + QLatin1Char(' ') + downRate_->text());
}

QString TrafficDisplay::uploadText() const { return upRate_->text(); }
QString TrafficDisplay::downloadText() const { return downRate_->text(); }

void TrafficDisplay::retranslate() {
  upCaption_->setText(S::of().upload());
  downCaption_->setText(S::of().download());
}

void TrafficDisplay::changeEvent(QEvent* event) {
  if (event->type() == QEvent::LanguageChange) retranslate();
  QWidget::changeEvent(event);
}

}  // namespace veltra
