#include "app/app_setup.h"

#include <cstdlib>

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "app/commands/bodies.h"
#include "app/config/config_file.h"
#include "core/diag/logger.h"
#include "core/text/utf8.h"

namespace corvex {

namespace {

template <class ColorSink>
std::shared_ptr<spdlog::sinks::sink> coloured_sink() {
  auto sink = std::make_shared<ColorSink>();
  sink->set_color_mode(spdlog::color_mode::always);
  return sink;
}

}  // namespace

void install_logging(bool to_stderr) {
  const char* no_color = std::getenv("NO_COLOR");
  const bool plain = no_color != nullptr && *no_color != '\0' && text::is_valid_utf8(no_color);
  std::shared_ptr<spdlog::sinks::sink> sink;
  if (plain)
    sink = to_stderr ? std::shared_ptr<spdlog::sinks::sink>(std::make_shared<spdlog::sinks::stderr_sink_mt>())
                     : std::make_shared<spdlog::sinks::stdout_sink_mt>();
  else
    sink = to_stderr ? coloured_sink<spdlog::sinks::stderr_color_sink_mt>()
                     : coloured_sink<spdlog::sinks::stdout_color_sink_mt>();
  auto logger = std::make_shared<CleanLogger>("corvex2", sink);
  logger->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%l%$ %n: %v", spdlog::pattern_time_type::utc);
  logger->set_level(spdlog::level::info);
  logger->flush_on(spdlog::level::info);
  spdlog::set_default_logger(logger);
  spdlog::set_level(spdlog::level::info);
}

shell::WindowSpec main_window_spec() {
  shell::WindowSpec spec;
  spec.label = "main";
  spec.page = "index.html";
  spec.title = "corvex2";
  spec.width = 1400;
  spec.height = 800;
  spec.min_width = 800;
  spec.min_height = 400;
  return spec;
}

std::shared_ptr<SharedAppState> setup_app(Corvex2Config config, const shell::AppHandle& app) {
  auto state = make_shared_app_state(std::move(config));
  // A file of the trader's the start could not use is named on screen, not only in the log; the
  // windows that open later are told it too.
  commands::tell_config_kept(app, take_config_load_notice());
  if (app.has_window("main")) {
    CommandContext ctx{state, app};
    // The window stays, responsive, while the order log is written out (up to a few seconds);
    // the exit then closes it with the whole application.
    app.on_close_requested("main", [ctx] {
      commands::request_exit(ctx, 0);
      return true;
    });
  }
  return state;
}

}  // namespace corvex
