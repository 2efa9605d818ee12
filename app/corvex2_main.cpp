// The program's entry: command line, logging, configuration, then the desktop shell.
#include <cstdio>
#include <cstdlib>
#include <optional>

#include <CLI/CLI.hpp>
#include <spdlog/spdlog.h>

#include "app/app_setup.h"
#include "app/commands/command.h"
#include "app/commands/bodies.h"
#include "app/commands/dispatcher.h"
#include "app/config/config_file.h"
#include "app/exit_signals.h"
#include "app/shell/shell.h"

int main(int argc, char** argv) {
  // An end signal while the program starts is kept and acted on once the exit can run.
  corvex::catch_exit_signals();
  CLI::App cli{"Halvane Trader 2 \u2014 Combined Trading + L2", "corvex2"};
  bool debug = false;
  cli.add_flag("-d,--debug", debug, "Enable debug logging to stderr");
  CLI11_PARSE(cli, argc, argv);

  if (debug && ::setenv("CORVEX_DEBUG", "1", 1) != 0) {
    std::fputs("failed to set CORVEX_DEBUG\n", stderr);
    return 1;
  }
  corvex::install_logging();
  corvex::Corvex2Config config = corvex::load_config();
  spdlog::info("Starting corvex2 v{}", corvex::kBuildVersion);

  std::shared_ptr<corvex::SharedAppState> state;
  std::optional<corvex::CommandContext> context;
  auto handler = [&state](corvex::shell::AppHandle& app, std::string name, nlohmann::json args,
                          corvex::shell::Reply reply) {
    corvex::handle_command(state, app, std::move(name), std::move(args), std::move(reply));
  };
  auto setup = [&state, &context, &config](corvex::shell::AppHandle& app) {
    state = corvex::setup_app(std::move(config), app);
    context = corvex::CommandContext{state, app};
    corvex::watch_exit_signals([ctx = *context](int signo) {
      spdlog::info("Signal {} received: closing as the window's close does", signo);
      corvex::commands::request_exit(ctx, 0);
    });
  };
  const int code = corvex::shell::run_shell(corvex::main_window_spec(), handler, setup);
  // However the shell ended, it ends through the one exit (joining it when it runs already), so
  // that no order-log writer is cut off while it still has rows to write.
  if (context) {
    corvex::commands::request_exit(*context, code);
    (void)corvex::commands::wait_for_exit(*state, state->order_log_exit_limit + std::chrono::seconds(1));
  }
  return code;
}
