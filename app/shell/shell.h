#pragma once
// Runs the desktop shell: GTK windows that each show a page of the embedded user interface in a
// web view. Free of GTK itself, so `main` needs no GTK headers; link the corvex_shell library.
#include <functional>

#include "app/shell/app_handle.h"

namespace corvex::shell {

// Runs on the calling thread, which becomes the event-loop thread: opens the display, creates the
// window `main_window`, calls `setup` once with the application handle, then runs the event loop
// until something calls `exit(code)` (or the last window is gone: code 0), closes every window
// and returns the code. Pages' commands reach `handler` on this thread.
//
// When the shell cannot start (no display, the main window cannot be made, `setup` throws) the
// reason goes to standard error and the result is 1.
int run_shell(WindowSpec main_window, CommandHandler handler, std::function<void(AppHandle&)> setup);

}  // namespace corvex::shell
