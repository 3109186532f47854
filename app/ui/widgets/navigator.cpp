/*
 * Keeps the pages of the QStackedWidget and routes_ in step, so the page at index i has its route
 * name at routes_[i]. push and resetTo build the new page through the factory before changing
 * anything, so an unknown name throws and leaves the stack as it was. pop and resetTo take pages
 * out, hide them and delete them later, and each change emits routeChanged with the new top route.
 */
#include "ui/widgets/navigator.h"

#include <QKeyEvent>

#include <stdexcept>

namespace veltra {

Navigator::Navigator(RouteFactory factory, const QString& initialRoute, QWidget* parent)
    : QStackedWidget(parent), factory_(std::move(factory)) {
  push(initialRoute);
}

QWidget* Navigator::build(const QString& name, const QVariantMap& args) {
  // The factory receives the navigator itself, so a page can push further routes; an empty factory
  // counts as an unknown route.
  QWidget* page = factory_ ? factory_(*this, name, args) : nullptr;
  if (!page) {
    throw std::invalid_argument(("Invalid route: " + name).toStdString());
  }
  return page;
}

void Navigator::push(const QString& name, const QVariantMap& args) {
  QWidget* page = build(name, args);
  addWidget(page);
  routes_.push_back(name);
  setCurrentWidget(page);
  Q_EMIT routeChanged(name);
}

bool Navigator::pop() {
  if (routes_.size() <= 1) {
    return false;
  }
  QWidget* top = widget(count() - 1);
  routes_.pop_back();
  // The page below becomes current before the top is removed, so the stack shows that page and not
  // one of its own choosing.
  setCurrentIndex(count() - 2);
  removeWidget(top);
  // A removed page keeps its parent until it is deleted, so it is hidden to keep it from being
  // painted in the meantime.
  top->hide();
  top->deleteLater();
  Q_EMIT routeChanged(routes_.back());
  return true;
}

void Navigator::popToRoot() {
  // Every pop emits routeChanged, so going from depth 3 to the root emits it twice.
  while (routes_.size() > 1) {
    pop();
  }
}

void Navigator::resetTo(const QString& name, const QVariantMap& args) {
  QWidget* page = build(name, args);
  // Each old page leaves through index 0 until the stack is empty; the new page was already built,
  // so a throw above leaves the old pages in place.
  while (count() > 0) {
    QWidget* old = widget(0);
    removeWidget(old);
    old->hide();
    old->deleteLater();
  }
  routes_.clear();
  addWidget(page);
  routes_.push_back(name);
  setCurrentWidget(page);
  Q_EMIT routeChanged(name);
}

Navigator* Navigator::of(QWidget* widget) {
  for (QWidget* w = widget; w; w = w->parentWidget()) {
    if (auto* nav = qobject_cast<Navigator*>(w)) {
      return nav;
    }
  }
  return nullptr;
}

void Navigator::keyPressEvent(QKeyEvent* event) {
  // Esc is the back action of a pushed page; the root page keeps it for its own owner.
  if (event->key() == Qt::Key_Escape && depth() > 1) {
    pop();
    event->accept();
    return;
  }
  QStackedWidget::keyPressEvent(event);
}

}  // namespace veltra
