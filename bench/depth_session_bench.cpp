// End to end: a market-depth session of the program (connect_l2 over WebSocket, and over QUIC with
// the rows in datagrams and with a stream per row; its feed client and its session tasks, as the
// application runs them) against a loopback market-data server that streams depth rows at 10k, 50k
// and 200k rows/s, read until the "depth-update" text that reaches the main window. Beside it, on its own connection to the same server, a one-thread reference
// consumer runs the program's own decoding, book and JSON code in the simplest correct way: a
// blocking WebSocket read, the row applied at once, one "depth-update" text per 100 ms tick.
//
// One consumer is fed at a time, in interleaved repetitions (reference, ws, quic-dgram, quic-stream,
// reference, ...), so that a change in the machine's load falls on all of them alike. For each
// window: the rows/s applied, the CPU time per row, the delay from a marked row leaving the server
// to the first "depth-update" that shows it (p50, p99, worst), and the rows the server sent against
// those applied (counted once both have stopped moving after the feed stopped), with where rows
// were dropped: the server's datagram send queue, the system's UDP buffers, the client's datagram
// receive queue. Then the min and median of the repetitions and the ratios. The server runs in a
// process of its own, so its work counts for no consumer; the reference's thread CPU clock is
// taken out of the program's.
//
//   depth_session_bench [--rates R,...] [--consumers reference,ws,quic-dgram,quic-stream] [--repetitions N]
#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cmath>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <future>
#include <limits>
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
#include "quic/connection.h"
#include "depthfeed/market_screen.h"

namespace {

using namespace corvex;
using namespace corvex::bench;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kDefaultRates[] = {10'000, 50'000, 200'000};
constexpr auto kSettle = std::chrono::milliseconds(1000);  // after a rate change, before measuring
constexpr auto kWindow = std::chrono::milliseconds(3000);  // measured
constexpr auto kGrace = std::chrono::milliseconds(700);    // for the window's last marks to show
constexpr auto kDrainQuiet = std::chrono::milliseconds(300);  // counts unchanged this long: drained
constexpr auto kDrainLimit = std::chrono::seconds(10);
constexpr auto kPoll = std::chrono::milliseconds(20);
constexpr int kDefaultRepetitions = 3;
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

std::string load_average() {
  char buf[64] = {};
  FILE* f = std::fopen("/proc/loadavg", "r");
  if (f == nullptr) return "?";
  const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  std::string text(buf, n);
  // The first three figures.
  std::size_t cut = 0;
  for (int spaces = 0; cut < text.size() && spaces < 3; ++cut)
    if (text[cut] == ' ') ++spaces;
  return text.substr(0, cut > 0 ? cut - 1 : 0);
}

// Datagrams the system dropped at full receive buffers, on this machine, since it started (every
// UDP socket's, so a figure above 0 may be another program's; 0 means none of ours was lost there).
long long udp_receive_buffer_drops() {
  FILE* f = std::fopen("/proc/net/snmp", "r");
  if (f == nullptr) return -1;
  char line[1024];
  long long drops = -1;
  int udp_lines = 0;
  int column = -1;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, "Udp:", 4) != 0) continue;
    ++udp_lines;
    int i = 0;
    for (char* tok = std::strtok(line + 4, " \n"); tok != nullptr; tok = std::strtok(nullptr, " \n"), ++i) {
      if (udp_lines == 1 && std::strcmp(tok, "RcvbufErrors") == 0) column = i;
      if (udp_lines == 2 && i == column) drops = std::atoll(tok);
    }
    if (udp_lines == 2) break;
  }
  std::fclose(f);
  return drops;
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
    MarketScreen screen(kBenchSymbol, nullptr);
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
          auto row = screen.row(DepthRow{std::move(d->exchange), d->price, d->size, d->position,
                                         book_side_from_text(d->side), depth_operation_from_wire(d->operation)});
          if (row) apply_depth_change(book, std::move(*row));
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
  std::uint64_t sent = 0, applied = 0;  // from the feed's start to its drained stop
  // Where rows were dropped meanwhile: the server's datagram send queue, the system's UDP receive
  // buffers (every socket's), and the client connection's datagram receive queue.
  std::uint64_t server_dropped = 0;
  long long udp_drops = 0;
  std::uint64_t client_dropped = 0;
  bool drained = true;  // sent and applied stopped moving before the drain's bound
  bool restarted = false;  // the session's book started afresh meanwhile (its rows count from there)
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
  std::printf("  %-11s %7llu  %10.0f  %6.1f %%  %7.2f  %8.1f  %8.1f  %8.1f  %5zu/%-5zu  %8llu %8llu  %7lld  "
              "%6llu/%lld/%llu\n",
              who, static_cast<unsigned long long>(rate), f.rows_per_s, 100.0 * f.cpu_core_share, f.cpu_us_per_row,
              f.p50_ms, f.p99_ms, f.worst_ms, f.marks - f.unseen, f.marks, static_cast<unsigned long long>(f.sent),
              static_cast<unsigned long long>(f.applied),
              static_cast<long long>(f.sent) - static_cast<long long>(f.applied),
              static_cast<unsigned long long>(f.server_dropped), f.udp_drops,
              static_cast<unsigned long long>(f.client_dropped));
  if (f.restarted)
    std::printf("  %-11s (the book started afresh in this window: rows applied to the old one just before count as lost)\n", "");
  if (!f.drained) std::printf("  %-11s (still moving at the end of the drain: rows on their way count as lost)\n", "");
}

enum Consumer { kRef = 0, kWs = 1, kQuicD = 2, kQuicS = 3, kConsumers = 4 };
constexpr const char* kNames[kConsumers] = {"reference", "ws", "quic-dgram", "quic-stream"};
constexpr int kSlots[kConsumers] = {kWsReference, kWsSession, kQuicDatagrams, kQuicStreams};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}
double minimum(const std::vector<double>& v) { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }

// What one run measures. By default every rate and every consumer; a profile of one path takes
// fewer (the targets are then judged only where both sides of a ratio were measured).
struct Options {
  std::vector<std::uint64_t> rates{std::begin(kDefaultRates), std::end(kDefaultRates)};
  bool consumers[kConsumers] = {true, true, true, true};
  int repetitions = kDefaultRepetitions;
};

std::optional<Options> parse_options(int argc, char** argv) {
  Options o;
  auto items = [](std::string_view list) {
    std::vector<std::string> out;
    while (!list.empty()) {
      const auto comma = list.find(',');
      out.emplace_back(list.substr(0, comma));
      list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    }
    return out;
  };
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) return std::nullopt;
    const std::string_view value = argv[++i];
    if (arg == "--rates") {
      o.rates.clear();
      for (const auto& r : items(value)) {
        const std::uint64_t rate = std::strtoull(r.c_str(), nullptr, 10);
        if (rate == 0) return std::nullopt;
        o.rates.push_back(rate);
      }
    } else if (arg == "--consumers") {
      std::fill(std::begin(o.consumers), std::end(o.consumers), false);
      for (const auto& name : items(value)) {
        const auto at = std::find_if(std::begin(kNames), std::end(kNames), [&](const char* n) { return name == n; });
        if (at == std::end(kNames)) return std::nullopt;
        o.consumers[at - std::begin(kNames)] = true;
      }
    } else if (arg == "--repetitions") {
      o.repetitions = std::atoi(std::string(value).c_str());
      if (o.repetitions < 1) return std::nullopt;
    } else {
      return std::nullopt;
    }
  }
  if (o.rates.empty()) return std::nullopt;
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = parse_options(argc, argv);
  if (!options) {
    std::fprintf(stderr, "usage: depth_session_bench [--rates R,...] [--consumers reference,ws,quic-dgram,quic-stream] "
                         "[--repetitions N]\n");
    return 2;
  }
  const std::vector<std::uint64_t>& rates = options->rates;
  const int repetitions = options->repetitions;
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
  // Marks are counted per server connection slot; the observer feeds the one being measured.
  std::array<MarkTracker, kServerConnections> slot_marks;
  std::atomic<MarkTracker*> session_marks{nullptr};
  shell->set_emit_observer([&](const shell::EmittedEvent& e) {
    if (e.event != "depth-update") return;
    if (MarkTracker* t = session_marks.load()) t->saw(e.payload);
  });
  auto app = shell->handle();
  auto state = setup_app(Corvex2Config{}, app);
  auto call = [&](const std::string& name, nlohmann::json args) {
    auto promise = std::make_shared<std::promise<std::pair<bool, std::string>>>();
    auto answer = promise->get_future();
    handle_command(state, app, name, std::move(args),
                   [promise](bool ok, std::string payload) { promise->set_value({ok, std::move(payload)}); });
    return answer.get();
  };
  control->only.store(-2);  // nobody is fed until a window starts
  ReferenceConsumer reference(port);
  reference.start();
  auto wait_subscribed = [&](int slot) {
    for (int i = 0; i < 500 && !control->connections[slot].subscribed.load(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return control->connections[slot].subscribed.load();
  };
  if (!wait_subscribed(kWsReference)) {
    std::fprintf(stderr, "the reference did not subscribe\n");
    return 1;
  }
  // The program's one depth session, moved to the transport a window measures.
  int session_on = -1;
  auto use_session = [&](Consumer c) {
    if (c == kRef || session_on == c) return true;
    if (session_on >= 0) (void)call("disconnect_l2", nlohmann::json::object());
    const int slot = kSlots[c];
    control->connections[slot].subscribed.store(false);
    control->quic_streams.store(c == kQuicS);
    {
      auto cfg = state->config.lock_blocking();
      cfg->l2.market_data_source = "ibkr";
      cfg->l2.protocol = c == kWs ? "ws" : "quic";
      cfg->l2.remote = "ws://127.0.0.1:" + std::to_string(port) + "/api/ws/l2";
      cfg->l2.quic_url = "quic://127.0.0.1:" + std::to_string(control->quic_port.load());
      cfg->l2.luld_enabled = false;
    }
    const auto connected = call("connect_l2", {{"symbol", kBenchSymbol}, {"depth", kDepth}});
    if (!connected.first) {
      std::fprintf(stderr, "connect_l2 failed: %s\n", connected.second.c_str());
      return false;
    }
    session_on = c;
    return wait_subscribed(slot);
  };
  // The session's rows applied, over every book it had: a book started afresh counts from 0 again.
  // Looked at every kPoll while a window runs, so a fresh book loses at most that much of the count.
  std::uint64_t session_total = 0, session_last = 0, session_books = 0;
  auto session_rows = [&] {
    const std::uint64_t now = state->order_book.lock_blocking()->update_count;
    if (now < session_last) ++session_books;
    session_total += now >= session_last ? now - session_last : now;
    session_last = now;
    return session_total;
  };
  // Sleeps for d, keeping the session's count up to date.
  auto wait_counting = [&](Clock::duration d) {
    for (const auto end = Clock::now() + d; Clock::now() < end;) {
      std::this_thread::sleep_for(std::min<Clock::duration>(kPoll, end - Clock::now()));
      (void)session_rows();
    }
  };

  std::printf("depth session end to end: loopback server -> feed client -> session tasks -> \"depth-update\"\n");
  std::printf("(%u hardware threads, load %s; %d interleaved repetitions, each window %lld ms measured after %lld ms "
              "to settle)\n\n",
              std::thread::hardware_concurrency(), load_average().c_str(), repetitions,
              static_cast<long long>(kWindow.count()), static_cast<long long>(kSettle.count()));
  std::printf("  %-11s %7s  %10s  %8s  %7s  %8s  %8s  %8s  %-11s  %8s %8s  %7s  %s\n", "consumer", "offered", "rows/s",
              "CPU", "us/row", "p50 ms", "p99 ms", "worst ms", "marks shown", "sent", "applied", "lost",
              "dropped: server queue/udp socket/client queue");
  // figures[rate index][consumer] = one per repetition
  std::vector<std::array<std::vector<Figures>, kConsumers>> figures(rates.size());
  for (std::size_t ri = 0; ri < rates.size(); ++ri) {
    const std::uint64_t rate = rates[ri];
    for (int rep = 0; rep < repetitions; ++rep) {
      for (int ci = 0; ci < kConsumers; ++ci) {
        if (!options->consumers[ci]) continue;
        const auto c = static_cast<Consumer>(ci);
        const int slot = kSlots[c];
        if (!use_session(c)) {
          std::fprintf(stderr, "the %s session did not subscribe\n", kNames[c]);
          return 1;
        }
        auto& conn = control->connections[slot];
        auto applied_now = [&] { return c == kRef ? reference.rows() : session_rows(); };
        MarkTracker& tracker = c == kRef ? reference.marks() : slot_marks[static_cast<std::size_t>(slot)];
        session_marks.store(c == kRef ? nullptr : &tracker);
        const std::uint64_t sent_a = conn.rows_sent.load();
        const std::uint64_t applied_a = applied_now();
        const std::uint64_t books_a = session_books;
        const long long drops_a = udp_receive_buffer_drops();
        const std::uint64_t server_dropped_a = conn.dropped_unsent.load();
        const std::uint64_t client_dropped_a = quic::datagrams_dropped_unread_total();
        control->rate.store(rate);
        control->only.store(slot);
        control->rate_epoch.fetch_add(1);
        wait_counting(kSettle);
        const std::uint64_t marks0 = conn.marks_sent.load();
        const std::uint64_t rows0 = applied_now();
        const double cpu0 = process_cpu_seconds();
        const double ref_cpu0 = reference.cpu_seconds();
        const auto t0 = Clock::now();
        wait_counting(kWindow);
        const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        const double cpu1 = process_cpu_seconds();
        const double ref_cpu1 = reference.cpu_seconds();
        const std::uint64_t rows1 = applied_now();
        const std::uint64_t marks1 = conn.marks_sent.load();
        control->only.store(-2);  // the feed stops; what is on its way drains
        control->rate_epoch.fetch_add(1);
        wait_counting(kGrace);
        // A consumer that fell behind holds a backlog: the counts are taken once both ends have
        // stopped moving, so that rows still on their way are not counted as lost.
        bool drained = false;
        for (auto give_up = Clock::now() + kDrainLimit; Clock::now() < give_up;) {
          const std::uint64_t sent_then = conn.rows_sent.load(), applied_then = applied_now();
          wait_counting(kDrainQuiet);
          if (conn.rows_sent.load() == sent_then && applied_now() == applied_then) {
            drained = true;
            break;
          }
        }

        Figures f;
        // A session whose numbering broke takes a fresh book.
        const std::uint64_t applied_b = applied_now();
        f.restarted = c != kRef && session_books != books_a;
        f.sent = conn.rows_sent.load() - sent_a;
        f.applied = applied_b - applied_a;
        f.udp_drops = udp_receive_buffer_drops() - drops_a;
        f.server_dropped = conn.dropped_unsent.load() - server_dropped_a;
        f.client_dropped = quic::datagrams_dropped_unread_total() - client_dropped_a;
        f.drained = drained;
        const double ref_cpu = ref_cpu1 - ref_cpu0;
        const double cpu = c == kRef ? ref_cpu : (cpu1 - cpu0) - ref_cpu;
        const std::uint64_t rows = rows1 - rows0;
        f.rows_per_s = static_cast<double>(rows) / seconds;
        f.cpu_core_share = cpu / seconds;
        f.cpu_us_per_row = 1e6 * cpu / std::max<double>(1.0, static_cast<double>(rows));
        mark_delays(conn, tracker, marks0, marks1, f);
        print_row(kNames[c], rate, f);
        std::fflush(stdout);
        figures[ri][c].push_back(f);
      }
    }
  }

  auto us_of = [](const std::vector<Figures>& fs) {
    std::vector<double> v;
    for (const auto& f : fs) v.push_back(f.cpu_us_per_row);
    return v;
  };
  auto field_median = [](const std::vector<Figures>& fs, double Figures::*m) {
    std::vector<double> v;
    for (const auto& f : fs) v.push_back(f.*m);
    return median(v);
  };
  std::printf("\nover the repetitions (CPU per row min / median; rows/s, p50 and p99 medians; rows lost, sent minus "
              "applied, and where they were dropped, over all windows):\n");
  for (std::size_t ri = 0; ri < rates.size(); ++ri) {
    for (int ci = 0; ci < kConsumers; ++ci) {
      if (!options->consumers[ci]) continue;
      const auto& fs = figures[ri][ci];
      std::uint64_t sent = 0, applied = 0, server_dropped = 0, client_dropped = 0;
      long long drops = 0;
      for (const auto& f : fs) {
        sent += f.sent, applied += f.applied, drops += f.udp_drops;
        server_dropped += f.server_dropped, client_dropped += f.client_dropped;
      }
      std::printf("  %-11s %7llu  us/row %6.2f / %6.2f   rows/s %9.0f   p50 %7.1f ms   p99 %7.1f ms   lost %lld of %llu "
                  "(dropped: server queue %llu, udp %lld, client queue %llu)\n",
                  kNames[ci], static_cast<unsigned long long>(rates[ri]), minimum(us_of(fs)), median(us_of(fs)),
                  field_median(fs, &Figures::rows_per_s), field_median(fs, &Figures::p50_ms),
                  field_median(fs, &Figures::p99_ms), static_cast<long long>(sent) - static_cast<long long>(applied),
                  static_cast<unsigned long long>(sent), static_cast<unsigned long long>(server_dropped), drops,
                  static_cast<unsigned long long>(client_dropped));
    }
  }
  // The CPU targets are ratios measured in the same run: absolute times per row move with the
  // machine's load several times over, and would make the verdict one on the machine.
  // A ratio of consumers not both measured is shown as "-" and judges nothing.
  auto ratio = [&](std::size_t ri, Consumer a, Consumer b, bool use_min) {
    const auto va = us_of(figures[ri][a]), vb = us_of(figures[ri][b]);
    if (va.empty() || vb.empty()) return std::numeric_limits<double>::quiet_NaN();
    return use_min ? minimum(va) / minimum(vb) : median(va) / median(vb);
  };
  auto shown = [](double r) {
    char text[16];
    if (std::isnan(r)) return std::string("    -");
    std::snprintf(text, sizeof text, "%5.2f", r);
    return std::string(text);
  };
  std::printf("\nCPU per row, ratios in this run (min / median):\n");
  // A verdict: met, NOT met, or not measured.
  struct Verdict {
    bool measured = false, met = true;
    void judge(double r, double limit) {
      if (std::isnan(r)) return;
      measured = true;
      if (r > limit) met = false;
    }
    const char* text() const { return !measured ? "not measured" : met ? "met" : "NOT met"; }
  } ws_verdict, quic_verdict;
  for (std::size_t ri = 0; ri < rates.size(); ++ri) {
    const double ws_min = ratio(ri, kWs, kRef, true), ws_med = ratio(ri, kWs, kRef, false);
    const double qd_min = ratio(ri, kQuicD, kWs, true), qd_med = ratio(ri, kQuicD, kWs, false);
    const double qs_min = ratio(ri, kQuicS, kWs, true), qs_med = ratio(ri, kQuicS, kWs, false);
    std::printf("  %7llu rows/s: ws / reference %sx / %sx   quic-dgram / ws %sx / %sx   quic-stream / ws %sx / %sx\n",
                static_cast<unsigned long long>(rates[ri]), shown(ws_min).c_str(), shown(ws_med).c_str(),
                shown(qd_min).c_str(), shown(qd_med).c_str(), shown(qs_min).c_str(), shown(qs_med).c_str());
    if (rates[ri] >= 50'000) ws_verdict.judge(ws_med, 2.5);
    quic_verdict.judge(qd_med, 1.5);
    quic_verdict.judge(qs_med, 1.5);
  }
  std::printf("\ntargets (medians): ws at most 2.5x the reference at 50k and 200k rows/s: %s; QUIC (datagrams and "
              "streams) within 1.5x of ws at every rate: %s\n",
              ws_verdict.text(), quic_verdict.text());
  std::printf("load at the end %s\n", load_average().c_str());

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
