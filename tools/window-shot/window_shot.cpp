/*
 * Finds a process's largest viewable window on an X display, grabs its pixels through the Qt
 * screen, classifies them by sampling a few pixels, and sends the window a synthetic click.
 * findShownWindow and click each open and close their own X connection, so nothing is kept between
 * calls; the ShownWindow found carries the id and root-relative rectangle that grab and click then
 * use.
 */
#include "window_shot.h"

#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace veltra::window_shot {

namespace {

// XCB replies are allocated with malloc and belong to the caller, so Reply releases them with free
// when it goes out of scope.
struct FreeReply {
  void operator()(void* reply) const { std::free(reply); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeReply>;

// Each channel may differ by up to 6: 0x20 against 0x1C passes, 0x23 against 0x1C does not.
bool near(QRgb pixel, QRgb expected) {
  auto close = [](int a, int b) { return std::abs(a - b) <= 6; };
  return close(qRed(pixel), qRed(expected)) && close(qGreen(pixel), qGreen(expected)) &&
         close(qBlue(pixel), qBlue(expected));
}

}  // namespace

ShownWindow findShownWindow(const char* displayName, pid_t pid) {
  ShownWindow found;
  xcb_connection_t* connection = xcb_connect(displayName, nullptr);
  // xcb_connect returns a connection object even when it fails, and that object still has to be
  // disconnected.
  if (xcb_connection_has_error(connection) != 0) {
    xcb_disconnect(connection);
    return found;
  }
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
  static const char pidName[] = "_NET_WM_PID";
  // With only_if_exists set, the atom comes back as NONE when no client has ever interned
  // _NET_WM_PID, and then no window can carry it.
  Reply<xcb_intern_atom_reply_t> atom(xcb_intern_atom_reply(
      connection, xcb_intern_atom(connection, 1, sizeof(pidName) - 1, pidName), nullptr));
  if (!atom || atom->atom == XCB_ATOM_NONE) {
    xcb_disconnect(connection);
    return found;
  }
  auto children = [&](xcb_window_t parent) {
    std::vector<xcb_window_t> list;
    Reply<xcb_query_tree_reply_t> tree(
        xcb_query_tree_reply(connection, xcb_query_tree(connection, parent), nullptr));
    if (tree) {
      const xcb_window_t* ids = xcb_query_tree_children(tree.get());
      list.assign(ids, ids + xcb_query_tree_children_length(tree.get()));
    }
    return list;
  };
  auto viewable = [&](xcb_window_t window) {
    Reply<xcb_get_window_attributes_reply_t> attributes(
        xcb_get_window_attributes_reply(connection, xcb_get_window_attributes(connection, window), nullptr));
    return attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
  };
  // A window manager puts each top-level window into a frame of its own: the process's windows
  // are the root's children or their children. The largest viewable one is the window (a tray
  // icon of the same process, embedded deeper in the tray host, is not).
  std::vector<xcb_window_t> candidates;
  // Children of a top-level window are looked at only when that window is viewable.
  for (xcb_window_t top : children(root)) {
    candidates.push_back(top);
    if (viewable(top)) {
      for (xcb_window_t inner : children(top)) candidates.push_back(inner);
    }
  }
  int largest = 0;
  for (xcb_window_t window : candidates) {
    Reply<xcb_get_property_reply_t> property(xcb_get_property_reply(
        connection, xcb_get_property(connection, 0, window, atom->atom, XCB_ATOM_CARDINAL, 0, 1), nullptr));
    // The property must be a single 32-bit CARDINAL equal to the pid, and the window itself must
    // be viewable.
    if (!property || xcb_get_property_value_length(property.get()) != 4 ||
        *static_cast<const uint32_t*>(xcb_get_property_value(property.get())) != static_cast<uint32_t>(pid) ||
        !viewable(window)) {
      continue;
    }
    Reply<xcb_get_geometry_reply_t> geometry(
        xcb_get_geometry_reply(connection, xcb_get_geometry(connection, window), nullptr));
    Reply<xcb_translate_coordinates_reply_t> origin(xcb_translate_coordinates_reply(
        connection, xcb_translate_coordinates(connection, window, root, 0, 0), nullptr));
    // Only a strictly larger area replaces the pick, so among equal sizes the first candidate in
    // the list wins.
    if (!geometry || !origin || geometry->width * geometry->height <= largest) continue;
    largest = geometry->width * geometry->height;
    found.id = window;
    found.geometry = QRect(origin->dst_x, origin->dst_y, geometry->width, geometry->height);
  }
  xcb_disconnect(connection);
  return found;
}

QImage grab(const ShownWindow& window) {
  QScreen* screen = QGuiApplication::primaryScreen();
  // A null image stands for no window or no screen; showsMainPage then fails on the size check.
  if (window.id == 0 || screen == nullptr) return {};
  return screen->grabWindow(window.id).toImage();
}

bool showsMainPage(const QImage& window) {
  constexpr QRgb sidebar = 0xFF1C1F26;
  // The size must match exactly, so a resized or scaled window never counts as the main page.
  if (window.size() != QSize(500, 700)) return false;
  // Two samples must fall on the dark sidebar, while the title bar and the right-hand page must
  // not match it.
  return near(window.pixel(20, 600), sidebar) && near(window.pixel(60, 650), sidebar) &&
         !near(window.pixel(20, 10), sidebar) && !near(window.pixel(300, 650), sidebar);
}

bool showsMainPageUnderDialog(const QImage& window) {
  // The scrim halves every colour: the sidebar turns nearly black, the title bar mid grey.
  constexpr QRgb dimmedSidebar = 0xFF0E0F13;
  if (window.size() != QSize(500, 700)) return false;
  const QRgb title = window.pixel(20, 10);
  // The title bar's red channel must lie strictly between 0x60 and 0x90.
  return near(window.pixel(20, 600), dimmedSidebar) && near(window.pixel(60, 650), dimmedSidebar) &&
         qRed(title) > 0x60 && qRed(title) < 0x90;
}

bool click(const char* displayName, const ShownWindow& window, QPoint at) {
  if (window.id == 0) return false;
  xcb_connection_t* connection = xcb_connect(displayName, nullptr);
  if (xcb_connection_has_error(connection) != 0) {
    xcb_disconnect(connection);
    return false;
  }
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
  // A press followed by a release of the same button make up one click.
  for (uint8_t type : {uint8_t(XCB_BUTTON_PRESS), uint8_t(XCB_BUTTON_RELEASE)}) {
    xcb_button_press_event_t event{};
    event.response_type = type;
    // Button 1, the left button.
    event.detail = 1;
    event.time = XCB_CURRENT_TIME;
    event.root = root;
    event.event = window.id;
    event.child = XCB_NONE;
    event.root_x = static_cast<int16_t>(window.geometry.x() + at.x());
    event.root_y = static_cast<int16_t>(window.geometry.y() + at.y());
    event.event_x = static_cast<int16_t>(at.x());
    event.event_y = static_cast<int16_t>(at.y());
    // On release the state reports button 1 as still held, as it is when a real release arrives.
    event.state = type == XCB_BUTTON_RELEASE ? XCB_BUTTON_MASK_1 : 0;
    event.same_screen = 1;
    // xcb_send_event copies 32 bytes.
    char buffer[32] = {};
    std::memcpy(buffer, &event, sizeof(event));
    // With propagation off and an empty event mask, the server delivers the event to the client
    // that created the window.
    xcb_send_event(connection, 0, window.id, XCB_EVENT_MASK_NO_EVENT, buffer);
  }
  // Flushes so both requests reach the server before disconnecting; the true result only means the
  // events were sent, not that the window acted on them.
  xcb_flush(connection);
  xcb_disconnect(connection);
  return true;
}

}  // namespace veltra::window_shot
