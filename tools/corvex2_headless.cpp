// corvex2-headless: the program's real shared state, dispatcher, command bodies and events, with
// standard input and output in place of the desktop shell. Tests and acceptance checks drive it.
//
// Input, one JSON object a line:
//   {"cmd":NAME,"args":{...}}             run a command; it is answered before the next line is read
//   {"sleep_ms":N}                        pause
//   {"wait_event":NAME,"timeout_ms":N}    wait for an event of that name not yet waited for
// Output, one JSON object a line:
//   {"reply":NAME,"ok":VALUE} / {"reply":NAME,"err":TEXT}
//   {"event":NAME,"targets":[LABELS...],"payload":VALUE}
//   {"wait_event":NAME,"timeout":true}    when a wait ran out
// At the end of input it waits up to 1 s for running tasks, then ends as the window's closing does
// (the order log written out first) and exits 0 (or with the code a command asked the application
// to exit with). What is still queued for standard output then is written as far as the reader
// takes it within kOutputDrainLimit; a reader that stopped reading does not keep the process alive.
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "app/app_setup.h"
#include "app/commands/bodies.h"
#include "app/commands/dispatcher.h"
#include "app/config/config_file.h"
#include "app/exit_signals.h"
#include "app/shell/event_queue.h"
#include "app/shell/fake_app_handle.h"
#include "app/state/app_runtime.h"
#include "core/credentials/memory_store.h"
#include "core/json/json_out.h"
#include "core/json/parse.h"

namespace {

// Everything the driver writes goes through one queue to one writer thread, so that a reader that
// falls behind (or stops reading for a while) holds up neither the program nor its memory: the
// queue replaces and merges what it can (see event_queue.h) and keeps the rest in order. A sender
// that finds it full waits a second at most, as the desktop shell's senders do, and then leaves its
// event past the bound: a stopped reader never stops the program.
corvex::shell::EventQueue g_out;

// How long the end of the process waits for the reader to take what is still queued for it.
constexpr std::chrono::seconds kOutputDrainLimit{3};

// A line on standard error that never waits: nothing may hold the end of the process, and whoever
// stopped reading standard output may have stopped reading this one too.
void say_without_waiting(const std::string& line) {
  pollfd fd{STDERR_FILENO, POLLOUT, 0};
  // A pipe that polls writable has room for a short line in one write.
  if (::poll(&fd, 1, 0) == 1 && (fd.revents & POLLOUT) != 0) (void)!::write(STDERR_FILENO, line.data(), line.size());
}

// A line of the driver's own (a reply, a report); the queue knows it by its empty event name.
void print_line(std::string line) { g_out.push("", {}, std::move(line)); }

// Payloads and results are already JSON text; they are spliced in as values, not as strings.
std::string reply_line(const std::string& name, bool ok, const std::string& payload) {
  std::string line = "{\"reply\":";
  corvex::json::append_string(line, name);
  if (ok) {
    line += ",\"ok\":" + payload + "}";
  } else {
    line += ",\"err\":";
    corvex::json::append_string(line, payload);
    line += "}";
  }
  return line;
}

struct EventLedger {
  std::mutex mutex;
  std::condition_variable cv;
  std::map<std::string, std::size_t> emitted;
  std::map<std::string, std::size_t> consumed;
  std::size_t running = 0;  // commands not yet answered
};

std::string event_line(const corvex::shell::EventQueue::Item& ev) {
  std::string line = "{\"event\":";
  corvex::json::append_string(line, ev.event);
  line += ",\"targets\":[";
  for (std::size_t i = 0; i < ev.targets.size(); ++i) {
    if (i) line += ",";
    corvex::json::append_string(line, ev.targets[i]);
  }
  line += "],\"payload\":" + *ev.payload + "}";
  return line;
}

// Writes what is queued until the queue is closed and empty. An event counts for wait_event once
// it is written: one merged away was never seen by the reader.
void write_output(EventLedger& ledger) {
  while (g_out.wait()) {
    for (const auto& item : g_out.take()) {
      std::string line = item.event.empty() ? *item.payload : event_line(item);
      line += '\n';
      std::fwrite(line.data(), 1, line.size(), stdout);
      if (item.event.empty()) continue;
      std::lock_guard lock(ledger.mutex);
      ++ledger.emitted[item.event];
      ledger.cv.notify_all();
    }
    std::fflush(stdout);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // An end signal while the program starts is kept and acted on once the exit can run.
  corvex::catch_exit_signals();
  CLI::App cli{"corvex2 without a display: commands on standard input, replies and events on standard output",
               "corvex2-headless"};
  bool memory_credentials = false;
  std::vector<std::string> credentials;
  cli.add_flag("--memory-credentials", memory_credentials, "Use an in-memory credential store");
  cli.add_option("--credential", credentials, "SERVICE/USER=VALUE planted in the in-memory store");
  CLI11_PARSE(cli, argc, argv);

  if (memory_credentials || !credentials.empty()) {
    auto store = std::make_shared<corvex::MemoryCredentialStore>();
    for (const auto& c : credentials) {
      auto slash = c.find('/');
      auto eq = c.find('=', slash == std::string::npos ? 0 : slash);
      if (slash == std::string::npos || eq == std::string::npos) {
        std::cerr << "corvex2-headless: --credential wants SERVICE/USER=VALUE, got " << c << "\n";
        return 2;
      }
      store->put_raw(c.substr(0, slash), c.substr(slash + 1, eq - slash - 1), c.substr(eq + 1));
    }
    corvex::install_credential_store(store);
  }

  corvex::install_logging(/*to_stderr=*/true);
  auto shell = corvex::shell::FakeShell::create();
  shell->open_main();
  corvex::shell::AppHandle app = shell->handle();

  EventLedger ledger;
  // The driver only passes events on; keeping them too would grow it by every byte it writes.
  shell->record_events(false);
  shell->set_emit_observer([](const corvex::shell::EmittedEvent& ev) { g_out.push(ev.event, ev.targets, ev.payload); });
  std::promise<void> output_written;
  auto written = output_written.get_future();
  std::thread writer([&ledger, &output_written] {
    write_output(ledger);
    std::fflush(stdout);
    output_written.set_value();
  });
  // The one end of the process, once the exit has run: everything queued is written out first, as
  // far as the reader takes it within the bound. A reader that stopped reading holds the writer in
  // a write that never returns (and standard output's lock with it): the process ends without it.
  auto end_process = [&writer, &written](int code) {
    g_out.close();
    if (written.wait_for(kOutputDrainLimit) == std::future_status::ready) {
      writer.join();
    } else {
      say_without_waiting("corvex2-headless: standard output was not read for " +
                          std::to_string(kOutputDrainLimit.count()) + " s; ending without the rest of it\n");
    }
    std::_Exit(code);
  };

  auto state = corvex::setup_app(corvex::load_config(), app);
  // However the program is ended (close_window, an end signal, the end of input), the one exit
  // runs once and the process ends after it: the main thread may be waiting for input that never
  // comes.
  state->after_exit = end_process;
  corvex::watch_exit_signals([ctx = corvex::CommandContext{state, app}](int signo) {
    spdlog::info("Signal {} received: closing as the window's close does", signo);
    corvex::commands::request_exit(ctx, 0);
  });

  // Reading a line must never wait on standard output: std::cin is tied to std::cout, whose flush
  // takes standard output's lock, which the writer holds while a reader that stopped reading
  // leaves it in a write. The driver writes nothing through std::cout.
  std::cin.tie(nullptr);
  std::string input;
  while (!shell->exit_code() && std::getline(std::cin, input)) {
    if (input.find_first_not_of(" \t\r") == std::string::npos) continue;
    // Read with the keys it repeats, so that an argument given twice fails its command.
    auto parsed = corvex::json::parse_json_text(input);
    if (!parsed || !parsed->value.is_object()) {
      std::string line = "{\"error\":";
      corvex::json::append_string(line, "not a JSON object: " + input);
      print_line(line + "}");
      continue;
    }
    auto& msg = parsed->value;
    if (auto it = msg.find("sleep_ms"); it != msg.end() && it->is_number()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(it->get<std::int64_t>()));
      continue;
    }
    if (auto it = msg.find("wait_event"); it != msg.end() && it->is_string()) {
      std::string name = it->get<std::string>();
      auto timeout = std::chrono::milliseconds(msg.value("timeout_ms", 5000));
      std::unique_lock lock(ledger.mutex);
      bool seen = ledger.cv.wait_for(lock, timeout, [&] { return ledger.emitted[name] > ledger.consumed[name]; });
      if (seen) {
        ++ledger.consumed[name];
      } else {
        std::string line = "{\"wait_event\":";
        corvex::json::append_string(line, name);
        lock.unlock();
        print_line(line + ",\"timeout\":true}");
      }
      continue;
    }
    auto cmd = msg.find("cmd");
    if (cmd == msg.end() || !cmd->is_string()) {
      print_line("{\"error\":\"a line needs cmd, sleep_ms or wait_event\"}");
      continue;
    }
    std::string name = cmd->get<std::string>();
    // Moved out, not copied: the repeated keys are known by the objects' addresses.
    corvex::json::ParsedJson args{msg.contains("args") ? std::move(msg["args"]) : nlohmann::json::object(),
                                  std::move(parsed->duplicates), {}};

    auto done = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
    auto answered = std::make_shared<bool>(false);
    {
      std::lock_guard lock(ledger.mutex);
      ++ledger.running;
    }
    corvex::shell::Reply reply = [name, done, answered, &ledger](bool ok, std::string payload) {
      print_line(reply_line(name, ok, payload));
      {
        std::lock_guard lock(done->first);
        *answered = true;
      }
      done->second.notify_all();
      std::lock_guard lock(ledger.mutex);
      --ledger.running;
      ledger.cv.notify_all();
    };
    corvex::handle_command(state, app, name, std::move(args), reply);
    std::unique_lock lock(done->first);
    // A command that asks the application to end may never be answered.
    while (!*answered && !shell->exit_code()) done->second.wait_for(lock, std::chrono::milliseconds(50));
  }

  {
    std::unique_lock lock(ledger.mutex);
    ledger.cv.wait_for(lock, std::chrono::seconds(1), [&] { return ledger.running == 0; });
  }
  // The end of input closes the program as its window would: the order log is written out first.
  // Tasks still running are abandoned, as the real program abandons them when its window closes.
  // An end signal that came first runs the same exit and ends the process itself.
  const int code = shell->exit_code().value_or(0);
  corvex::commands::request_exit(corvex::CommandContext{state, app}, code);
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(60));
}
