// The baselines of the start-up benchmark: a bare QWidget window of the application's size, and
// (built with VELTRA_BARE_WINDOW_TEXT) the same window drawing one line of text in its top left
// corner, so that the font set-up every window with text pays is in that baseline too.
#include <QApplication>
#include <QPalette>
#include <QWidget>

#ifdef VELTRA_BARE_WINDOW_TEXT
#include <QPaintEvent>
#include <QPainter>

class TextWindow : public QWidget {
 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setPen(Qt::black);
    painter.drawText(QRect(10, 10, 480, 40), Qt::AlignLeft | Qt::AlignVCenter,
                     QStringLiteral("Veltra: one line of text"));
  }
};
using Window = TextWindow;
#else
using Window = QWidget;
#endif

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  Window window;
  window.setWindowFlag(Qt::FramelessWindowHint, true);
  QPalette palette = window.palette();
  palette.setColor(QPalette::Window, QColor(0x25, 0xCE, 0x64));
  window.setPalette(palette);
  window.setAutoFillBackground(true);
  window.resize(500, 700);
  window.show();
  return app.exec();
}
