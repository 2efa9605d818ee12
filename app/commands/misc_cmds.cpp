// Commands that need no broker: today's orders from the order log, and the page's own log line.
#include <cstdio>

#include "app/commands/bodies.h"
#include "app/order_log/session_orders.h"
#include "core/diag/diag.h"
#include "core/model/records_json.h"

namespace corvex::commands {

using boost::asio::awaitable;

awaitable<CommandOutcome> get_session_orders(CommandContext, CommandArgs) {
  auto loaded = co_await run_blocking([] { return load_session_orders(); });
  if (!loaded) co_return failure(loaded.error());
  if (!*loaded) co_return failure(loaded->error());
  nlohmann::json list = nlohmann::json::array();
  try {
    for (const auto& order : **loaded) list.push_back(order_to_value(order));
  } catch (const std::exception& e) {
    co_return failure("Serialize error: " + std::string(e.what()));
  }
  co_return value_result(list);
}

// Page text goes to standard error as one line: control characters are escaped so a message can
// neither break the line nor forge another tagged line.
std::string escape_control(std::string_view msg) {
  std::string out;
  out.reserve(msg.size());
  for (char ch : msg) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out.push_back(ch);
        }
    }
  }
  return out;
}

awaitable<CommandOutcome> diag_log(CommandContext, CommandArgs args) {
  auto msg = args.text("msg");
  if (!msg) co_return failure(msg.error());
  write_stderr_line("[JS] " + escape_control(*msg));
  co_return null_result();
}

}  // namespace corvex::commands
