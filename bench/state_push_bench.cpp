// The trading state on its way to the windows while quotes stream in: 300 open orders, 1, 10 and 50
// quoting symbols at 10 quotes a second each, through the program's broker event stream (the state
// applied, its pushes paced) to a window that reads every event. Beside it, in the same run, the
// reference: the same quotes applied to the same state with one whole-state "state-update" per
// quote, as the simplest correct publisher does.
//
// For each row and each publisher: quotes/s handed over, "state-update" events/s reaching the
// window, bytes/s, the process's CPU (user + system over wall time) and its resident memory at the
// end. Usage: state_push_bench [seconds per row, default 4]
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/commands/command.h"
#include "app/events/emit.h"
#include "app/shell/fake_app_handle.h"
#include "app/state/shared_app_state.h"
#include "app/trading/broker_stream.h"
#include "core/broker/event_channel.h"

namespace {

using namespace corvex;
using Clock = std::chrono::steady_clock;

constexpr int kOrders = 300;
constexpr int kSymbolRows[] = {1, 10, 50};
constexpr int kQuotesPerSymbol = 10;  // a second

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double rss_mib() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0;
  long resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

std::string symbol_of(int i) { return "SYM" + std::to_string(i); }

AppState trading_state() {
  AppState s;
  s.connected = true;
  s.status = "Connected";
  s.current_account = Account{"ACC-1", std::nullopt, true, {}, {}, "USD"};
  s.accounts = {*s.current_account};
  for (int i = 0; i < kOrders; ++i) {
    Order o;
    o.account = "ACC-1";
    o.orderId = std::to_string(100000 + i);
    o.orderCode = "code-" + std::to_string(i);
    o.version = 1;
    o.type = "LIMIT";
    o.instrument = symbol_of(i % 50);
    o.status = "WORKING";
    o.side = i % 2 ? "BUY" : "SELL";
    o.tif = "DAY";
    o.orderChainId = "chain-" + std::to_string(i);
    o.quantity = 100;
    o.limitPrice = 10.0 + i * 0.01;
    o.filledQuantity = 0;
    o.remainingQuantity = 100;
    o.issueTime = "2026-01-02T14:30:00.000Z";
    s.orders.push_back(std::move(o));
  }
  return s;
}

BrokerEvent quote(int symbol, int n) {
  PriceQuote q;
  q.symbol = symbol_of(symbol);
  q.bid = 10.0 + (n % 100) * 0.01;
  q.ask = *q.bid + 0.01;
  q.last = *q.bid;
  return BrokerEvent{BrokerEvent::PriceUpdate{std::move(q)}};
}

struct Row {
  double quotes_per_s = 0;
  double events_per_s = 0;
  double bytes_per_s = 0;
  double cpu_percent = 0;
  double rss = 0;
};

// Hands `symbols` x 10 quotes a second to `send` for `seconds`, paced in 100 ms rounds.
template <class Send>
int feed(int symbols, double seconds, Send&& send) {
  int sent = 0;
  const auto start = Clock::now();
  for (int round = 0;; ++round) {
    const auto due = start + std::chrono::milliseconds(1000 / kQuotesPerSymbol) * round;
    if (due - start >= std::chrono::duration<double>(seconds)) break;
    std::this_thread::sleep_until(due);
    for (int s = 0; s < symbols; ++s, ++sent) send(quote(s, round));
  }
  return sent;
}

struct Window {
  std::shared_ptr<shell::FakeShell> shell = shell::FakeShell::create();
  std::atomic<long> events{0};
  std::atomic<long> bytes{0};
  Window() {
    shell->open_main();
    shell->record_events(false);
    shell->set_emit_observer([this](const shell::EmittedEvent& e) {
      if (e.event != "state-update") return;
      ++events;
      bytes += static_cast<long>(e.payload.size());
    });
  }
};

// The program's path: the broker event stream applies each quote and paces the pushes.
Row program(int symbols, double seconds) {
  Window window;
  auto state = make_shared_app_state(Corvex2Config{});
  *state->trading_state.lock_blocking() = trading_state();
  CommandContext ctx{state, window.shell->handle()};
  auto [tx, rx] = new_event_channel();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::thread stream([ctx, rx = std::move(rx), stop]() mutable {
    run_broker_stream(ctx, [rx = std::move(rx)]() mutable { return EventStream{std::move(rx), {}}; }, stop);
  });
  const double cpu0 = cpu_seconds();
  const auto t0 = Clock::now();
  const int sent = feed(symbols, seconds, [&](BrokerEvent e) { (void)tx.send(std::move(e)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(150));  // the last push is due within 100 ms
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu = cpu_seconds() - cpu0;
  Row r{sent / wall, window.events / wall, window.bytes / wall, 100.0 * cpu / wall, rss_mib()};
  stop->store(true);
  { auto drop = std::move(tx); }
  stream.join();
  return r;
}

// The reference: every quote applied and the whole state sent at once.
Row reference(int symbols, double seconds) {
  Window window;
  AppState state = trading_state();
  auto app = window.shell->handle();
  const double cpu0 = cpu_seconds();
  const auto t0 = Clock::now();
  const int sent = feed(symbols, seconds, [&](BrokerEvent e) {
    if (state.apply(std::move(e))) (void)emit_trading_state(app, state);
  });
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu = cpu_seconds() - cpu0;
  return Row{sent / wall, window.events / wall, window.bytes / wall, 100.0 * cpu / wall, rss_mib()};
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 4.0;
  std::printf("state push: %d open orders, 10 quotes/s per symbol, %.1f s per row\n", kOrders, seconds);
  std::printf("%-9s %-10s %9s %14s %12s %10s %7s %9s\n", "symbols", "publisher", "quotes/s", "state-update/s",
              "KB each", "MB/s", "CPU %", "RSS MiB");
  bool ok = true;
  for (int symbols : kSymbolRows) {
    for (int which = 0; which < 2; ++which) {
      const Row r = which == 0 ? program(symbols, seconds) : reference(symbols, seconds);
      std::printf("%-9d %-10s %9.1f %14.1f %12.1f %10.2f %7.1f %9.1f\n", symbols, which == 0 ? "program" : "reference",
                  r.quotes_per_s, r.events_per_s, r.events_per_s > 0 ? r.bytes_per_s / r.events_per_s / 1024 : 0.0,
                  r.bytes_per_s / 1e6, r.cpu_percent, r.rss);
      if (which == 0 && r.events_per_s > 10.5) ok = false;
    }
  }
  std::printf("at most 10 state-update/s per window in every row: %s\n", ok ? "met" : "NOT met");
  return 0;
}
