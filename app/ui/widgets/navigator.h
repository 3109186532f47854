#pragma once

// A stack of named pages with a route table: the nested navigators of the tabs and the sign-in
// flow. The root page stays; pages pushed above it are deleted when popped.

#include <QStackedWidget>
#include <QString>
#include <QVariantMap>

#include <functional>
#include <vector>

namespace veltra {

class Navigator : public QStackedWidget {
  Q_OBJECT

 public:
  // Builds the page of a route, or answers nullptr for a name it does not know.
  using RouteFactory =
      std::function<QWidget*(Navigator& navigator, const QString& name, const QVariantMap& args)>;

  // Pushes initialRoute as the root page (throws like push for an unknown name).
  Navigator(RouteFactory factory, const QString& initialRoute, QWidget* parent = nullptr);

  // Shows the page of the route above the current one. Throws std::invalid_argument
  // ("Invalid route: " + name) when the route table has no such name; nothing changes then.
  void push(const QString& name, const QVariantMap& args = {});
  // Removes the top page (deleted later) and shows the one below; false at the root.
  bool pop();
  void popToRoot();
  // Replaces every page by the page of the route.
  void resetTo(const QString& name, const QVariantMap& args = {});

  int depth() const { return static_cast<int>(routes_.size()); }
  QString currentRoute() const { return routes_.empty() ? QString() : routes_.back(); }
  QWidget* currentPage() const { return currentWidget(); }
  const std::vector<QString>& routes() const { return routes_; }

  // The nearest navigator that holds the widget (the widget itself when it is one).
  static Navigator* of(QWidget* widget);

 Q_SIGNALS:
  void routeChanged(const QString& route);

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  QWidget* build(const QString& name, const QVariantMap& args);

  RouteFactory factory_;
  std::vector<QString> routes_;
};

}  // namespace veltra
