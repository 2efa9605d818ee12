#pragma once
// Start-up pieces shared by the real program and the headless driver.
#include <memory>

#include "app/config/app_config.h"
#include "app/shell/app_handle.h"
#include "app/state/shared_app_state.h"

namespace corvex {

// The logging subscriber: formatted lines on standard output at INFO and above, in colour unless
// NO_COLOR is set to a non-empty text. Every logging target shares the one sink. The headless
// driver logs to standard error instead, keeping its standard output for its protocol.
void install_logging(bool to_stderr = false);

// The main window as the program opens it.
shell::WindowSpec main_window_spec();

// The setup hook: builds the shared state from the loaded configuration and makes a close request
// on the main window end the application (after the order-log writer's bounded shutdown).
std::shared_ptr<SharedAppState> setup_app(Corvex2Config config, const shell::AppHandle& app);

}  // namespace corvex
