// The baseline of the start-up benchmark: a bare QWidget window of the application's size.
#include <QApplication>
#include <QPalette>
#include <QWidget>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QWidget window;
  window.setWindowFlag(Qt::FramelessWindowHint, true);
  QPalette palette = window.palette();
  palette.setColor(QPalette::Window, QColor(0x25, 0xCE, 0x64));
  window.setPalette(palette);
  window.setAutoFillBackground(true);
  window.resize(500, 700);
  window.show();
  return app.exec();
}
