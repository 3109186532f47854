#pragma once

// Events of the application's event bus; none carries data.

namespace veltra {

// The application came back to the foreground: refresh the account and the messages.
struct UserUpdate {};
// The page area was tapped: collapse the sidebar.
struct MenuClose {};
// A split-tunnelling list was edited: rebuild the lists.
struct AppUpdate {};
// The account was deleted: replace the whole navigation with a fresh main page.
struct MainPageRestart {};

}  // namespace veltra
