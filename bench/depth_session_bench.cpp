// End to end: a market-depth session of the program (connect_l2 over WebSocket, its feed client and
// its session tasks, as the application runs them) against a loopback market-data server that
// streams depth rows at 10k, 50k and 200k rows/s, read until the "depth-update" text that reaches
// the main window. Beside it, on its own connection to the same server, a one-thread reference
// consumer runs the program's own decoding, book and JSON code in the simplest correct way: a
// blocking WebSocket read, the row applied at once, one "depth-update" text per 100 ms tick.
//
// For each rate and each consumer: the rows/s applied, the CPU time per row, and the delay from a
// marked row leaving the server to the first "depth-update" that shows it (p50, p99, worst). The
// server runs in a process of its own, so its work counts for neither consumer; the reference's
// thread CPU clock is taken out of the program's.
#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <future>
#include <mutex>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "app/app_setup.h"
#include "app/commands/dispatcher.h"
#include "app/events/payloads.h"
#include "app/l2/tasks.h"
#include "app/shell/fake_app_handle.h"
#include "bench/paced_feed_server.h"
#include "core/credentials/memory_store.h"
#include "depthfeed/depth_metrics.h"
#include "depthfeed/envelope.h"
#include "depthfeed/order_book.h"

namespace {

using namespace corvex;
using namespace corvex::bench;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kRates[] = {10'000, 50'000, 200'000};
constexpr auto kSettle = std::chrono::milliseconds(1000);  // after a rate change, before measuring
constexpr auto kWindow = std::chrono::milliseconds(4000);  // measured
constexpr auto kGrace = std::chrono::milliseconds(1000);   // for the window's last marks to show
constexpr std::size_t kDepth = 10;

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

double process_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double clock_seconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The mark a "depth-update" text shows: the size of its best bid when that is the mark level.
std::optional<std::int64_t> shown_mark(std::string_view text) {
  static constexpr std::string_view kHead = R"({"bids":[{"price":)";
  if (!text.starts_with(kHead)) return std::nullopt;
  const char* p = text.data() + kHead.size();
  char* end = nullptr;
  const double price = std::strtod(p, &end);
  if (price != kMarkPrice) return std::nullopt;
  static constexpr std::string_view kSize = R"(,"total_size":)";
  if (std::string_view(end, kSize.size()) != kSize) return std::nullopt;
  return std::strtoll(end + kSize.size(), nullptr, 10);
}

// When each mark was first shown.
class MarkTracker {
 public:
  MarkTracker() : shown_ns_(kMaxMarks, 0) {}

  void saw(std::string_view text) {
    const auto mark = shown_mark(text);
    if (!mark || *mark <= 0) return;
    const std::int64_t at = now_ns();
    std::lock_guard lock(m_);
    const auto upto = std::min<std::uint64_t>(static_cast<std::uint64_t>(*mark), kMaxMarks - 1);
    for (std::uint64_t k = highest_ + 1; k <= upto; ++k) shown_ns_[k] = at;
    highest_ = std::max(highest_, upto);
  }
  std::int64_t shown_at(std::uint64_t mark) {
    std::lock_guard lock(m_);
    return shown_ns_[mark];
  }

 private:
  std::mutex m_;
  std::vector<std::int64_t> shown_ns_;
  std::uint64_t highest_ = 0;
};

// The one-thread consumer: the program's decoding, book and JSON code, nothing shared, no runtime.
// The stream never pauses in this benchmark, so the tick is looked at after every message.
class ReferenceConsumer {
 public:
  explicit ReferenceConsumer(int port) : port_(port) {}

  void start() {
    thread_ = std::thread([this] { run(); });
    clockid_t id{};
    pthread_getcpuclockid(thread_.native_handle(), &id);
    cpu_clock_ = id;
  }
  void join() { thread_.join(); }
  double cpu_seconds() const { return clock_seconds(cpu_clock_); }
  std::uint64_t rows() const { return rows_.load(std::memory_order_relaxed); }
  MarkTracker& marks() { return marks_; }

 private:
  void run() {
    namespace net = boost::asio;
    namespace websocket = boost::beast::websocket;
    net::io_context io;
    websocket::stream<net::ip::tcp::socket> ws(io);
    boost::system::error_code ec;
    ws.next_layer().connect({net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port_)}, ec);
    if (ec) return;
    ws.handshake("127.0.0.1:" + std::to_string(port_), "/ref", ec);
    if (ec) return;
    ws.text(true);
    ws.write(net::buffer(std::string(R"({"action":"subscribe","symbol":"BENCH"})")), ec);
    ws.binary(true);

    OrderBook book = new_order_book(kBenchSymbol);
    DepthMetrics metrics = new_depth_metrics();
    boost::beast::flat_buffer buffer;
    auto next_tick = Clock::now();
    bool changed = false;
    for (;;) {
      ws.read(buffer, ec);
      if (ec) return;
      const auto data = buffer.cdata();
      auto envelope = decode_l2_envelope(std::span(static_cast<const std::uint8_t*>(data.data()), data.size()));
      buffer.consume(buffer.size());
      if (envelope) {
        if (auto* d = std::get_if<DepthMessage>(&envelope->payload)) {
          apply_depth_row(book, DepthRow{std::move(d->exchange), d->price, d->size, d->position,
                                         book_side_from_text(d->side), depth_operation_from_wire(d->operation)});
          rows_.store(rows_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
          changed = true;
        }
      }
      const auto now = Clock::now();
      if (now < next_tick) continue;
      while (next_tick <= now) next_tick += kDepthTick;
      if (!changed) continue;
      DepthUpdatePayload p = book_depth_payload(book, kDepth);
      set_depth_stats(p, update_depth_metrics(metrics, p.bids, p.asks, p.best_bid));
      marks_.saw(serialize_depth_update(p));
      changed = false;
    }
  }

  int port_;
  std::thread thread_;
  clockid_t cpu_clock_{};
  std::atomic<std::uint64_t> rows_{0};
  MarkTracker marks_;
};

struct Figures {
  double rows_per_s = 0;
  double cpu_core_share = 0;  // of one core
  double cpu_us_per_row = 0;
  double p50_ms = 0, p99_ms = 0, worst_ms = 0;
  std::size_t marks = 0, unseen = 0;
};

// Delays of marks (first, last] of a connection; a mark never shown counts with the time waited.
void mark_delays(PacedFeedControl::Connection& conn, MarkTracker& tracker, std::uint64_t first, std::uint64_t last,
                 Figures& f) {
  std::vector<double> ms;
  const std::int64_t end = now_ns();
  for (std::uint64_t k = first + 1; k <= last && k < kMaxMarks; ++k) {
    const std::int64_t sent = conn.mark_sent_ns[k].load();
    std::int64_t shown = tracker.shown_at(k);
    if (shown == 0) {
      ++f.unseen;
      shown = end;
    }
    ms.push_back(static_cast<double>(shown - sent) / 1e6);
  }
  f.marks = ms.size();
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * static_cast<double>(ms.size())))]; };
  f.p50_ms = at(0.50);
  f.p99_ms = at(0.99);
  f.worst_ms = ms.back();
}

void print_row(const char* who, std::uint64_t rate, const Figures& f) {
  std::printf("  %-10s %7llu  %10.0f  %6.1f %%  %7.2f  %8.1f  %8.1f  %8.1f  %5zu/%zu\n", who,
              static_cast<unsigned long long>(rate), f.rows_per_s, 100.0 * f.cpu_core_share, f.cpu_us_per_row,
              f.p50_ms, f.p99_ms, f.worst_ms, f.marks - f.unseen, f.marks);
}

}  // namespace

int main() {
  // The server's process is made first, while this one has no other thread.
  void* shared = mmap(nullptr, sizeof(PacedFeedControl), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) return 1;
  auto* control = new (shared) PacedFeedControl;
  const pid_t server = fork();
  if (server == 0) {
    run_paced_feed_server(*control);
    _exit(0);
  }
  for (int i = 0; i < 500 && control->port.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const int port = control->port.load();
  if (port == 0) {
    std::fprintf(stderr, "the feed server did not start\n");
    return 1;
  }

  char dir_template[] = "/tmp/corvex2-depth-bench-XXXXXX";
  const char* dir = mkdtemp(dir_template);
  if (!dir) return 1;
  setenv("XDG_CONFIG_HOME", (std::string(dir) + "/config").c_str(), 1);
  setenv("XDG_DATA_HOME", (std::string(dir) + "/data").c_str(), 1);
  setenv("HOME", dir, 1);
  auto store = std::make_shared<MemoryCredentialStore>();
  store->put_raw("corvex2-l2", "api-key", "bench-key");
  install_credential_store(store);

  auto shell = shell::FakeShell::create();
  shell->open_main();
  MarkTracker session_marks;
  shell->set_emit_observer([&](const shell::EmittedEvent& e) {
    if (e.event == "depth-update") session_marks.saw(e.payload);
  });
  auto app = shell->handle();
  auto state = setup_app(Corvex2Config{}, app);
  {
    auto cfg = state->config.lock_blocking();
    cfg->l2.market_data_source = "ibkr";
    cfg->l2.protocol = "ws";
    cfg->l2.remote = "ws://127.0.0.1:" + std::to_string(port) + "/api/ws/l2";
    cfg->l2.luld_enabled = false;
  }
  auto call = [&](const std::string& name, nlohmann::json args) {
    auto promise = std::make_shared<std::promise<std::pair<bool, std::string>>>();
    auto answer = promise->get_future();
    handle_command(state, app, name, std::move(args),
                   [promise](bool ok, std::string payload) { promise->set_value({ok, std::move(payload)}); });
    return answer.get();
  };
  const auto connected = call("connect_l2", {{"symbol", kBenchSymbol}, {"depth", kDepth}});
  if (!connected.first) {
    std::fprintf(stderr, "connect_l2 failed: %s\n", connected.second.c_str());
    return 1;
  }
  ReferenceConsumer reference(port);
  reference.start();
  for (int i = 0; i < 500; ++i) {
    if (control->connections[0].subscribed.load() && control->connections[1].subscribed.load()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!control->connections[0].subscribed.load() || !control->connections[1].subscribed.load()) {
    std::fprintf(stderr, "the consumers did not subscribe\n");
    return 1;
  }

  auto session_rows = [&] { return state->order_book.lock_blocking()->update_count; };
  std::printf("depth session end to end: loopback WebSocket server -> feed client -> session tasks -> \"depth-update\"\n");
  std::printf("(%u hardware threads; measured %lld ms per rate after %lld ms to settle)\n\n",
              std::thread::hardware_concurrency(), static_cast<long long>(kWindow.count()),
              static_cast<long long>(kSettle.count()));
  std::printf("  %-10s %7s  %10s  %8s  %7s  %8s  %8s  %8s  %s\n", "consumer", "offered", "rows/s", "CPU", "us/row",
              "p50 ms", "p99 ms", "worst ms", "marks shown");
  struct Result {
    std::uint64_t rate;
    Figures session, reference;
  };
  std::vector<Result> results;
  for (const std::uint64_t rate : kRates) {
    control->rate.store(rate);
    control->rate_epoch.fetch_add(1);
    std::this_thread::sleep_for(kSettle);
    const std::uint64_t marks0[] = {control->connections[0].marks_sent.load(), control->connections[1].marks_sent.load()};
    const std::uint64_t s_rows0 = session_rows();
    const std::uint64_t r_rows0 = reference.rows();
    const double cpu0 = process_cpu_seconds();
    const double ref_cpu0 = reference.cpu_seconds();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(kWindow);
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cpu1 = process_cpu_seconds();
    const double ref_cpu1 = reference.cpu_seconds();
    const std::uint64_t s_rows1 = session_rows();
    const std::uint64_t r_rows1 = reference.rows();
    const std::uint64_t marks1[] = {control->connections[0].marks_sent.load(), control->connections[1].marks_sent.load()};
    std::this_thread::sleep_for(kGrace);

    Result r{rate, {}, {}};
    const double ref_cpu = ref_cpu1 - ref_cpu0;
    const double session_cpu = (cpu1 - cpu0) - ref_cpu;
    r.session.rows_per_s = static_cast<double>(s_rows1 - s_rows0) / seconds;
    r.reference.rows_per_s = static_cast<double>(r_rows1 - r_rows0) / seconds;
    r.session.cpu_core_share = session_cpu / seconds;
    r.reference.cpu_core_share = ref_cpu / seconds;
    r.session.cpu_us_per_row = 1e6 * session_cpu / std::max<double>(1.0, static_cast<double>(s_rows1 - s_rows0));
    r.reference.cpu_us_per_row = 1e6 * ref_cpu / std::max<double>(1.0, static_cast<double>(r_rows1 - r_rows0));
    mark_delays(control->connections[0], session_marks, marks0[0], marks1[0], r.session);
    mark_delays(control->connections[1], reference.marks(), marks0[1], marks1[1], r.reference);
    print_row("session", rate, r.session);
    print_row("reference", rate, r.reference);
    std::fflush(stdout);
    results.push_back(r);
  }

  std::printf("\nthe session against the one-thread reference in this run (session / reference):\n");
  for (const auto& r : results) {
    std::printf("  %7llu rows/s: rows/s %5.2fx   CPU per row %6.2fx   p50 delay %5.2fx   p99 delay %5.2fx\n",
                static_cast<unsigned long long>(r.rate), r.session.rows_per_s / r.reference.rows_per_s,
                r.session.cpu_us_per_row / r.reference.cpu_us_per_row, r.session.p50_ms / r.reference.p50_ms,
                r.session.p99_ms / r.reference.p99_ms);
  }
  // The CPU target is a ratio to the reference measured in the same run: absolute times per row
  // move with the machine's load several times over, and would make the verdict a verdict on the
  // machine rather than on the program.
  const Result& fast = results.back();
  const Result& mid = results[1];
  auto cpu_ratio = [](const Result& r) { return r.session.cpu_us_per_row / r.reference.cpu_us_per_row; };
  std::printf("\ntargets: 200k rows/s sustained with p99 < 150 ms: %s (%.0f rows/s, p99 %.1f ms); "
              "CPU per row at most 2.5x the reference at 50k and 200k rows/s: %s (%.2fx, %.2fx)\n",
              fast.session.rows_per_s >= 0.97 * 200'000 && fast.session.p99_ms < 150 ? "met" : "NOT met",
              fast.session.rows_per_s, fast.session.p99_ms,
              cpu_ratio(mid) <= 2.5 && cpu_ratio(fast) <= 2.5 ? "met" : "NOT met", cpu_ratio(mid), cpu_ratio(fast));

  control->rate.store(0);
  control->rate_epoch.fetch_add(1);
  (void)call("disconnect_l2", nlohmann::json::object());
  control->stop.store(true);
  reference.join();
  int status = 0;
  waitpid(server, &status, 0);
  install_credential_store(nullptr);
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return 0;
}
