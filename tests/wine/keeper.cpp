// Keeps one ordinary process alive in the Wine prefix for the whole test run, so the
// wineserver and the services it hosts are not torn down between test programs.
#include <windows.h>

int main() {
  ::Sleep(INFINITE);
  return 0;
}
