// An order placed on a DXtrade connection, end to end, against the fake platform over TLS on
// loopback, beside plain libcurl doing the same on the wire in the same run:
//
//   place_order              DxTradeBroker::place_order: header set, body, pre-check POST and
//                            order POST through the connection's client, the stderr lines
//   place_order_reference    two POSTs (the same URLs, headers and body) on one reused libcurl
//                            handle: the least any client can spend on an order
//   one_request              one POST of the order through the connection's client
//   one_request_reference    one POST on one reused libcurl handle
//   one_request_new_client   one POST through a client made for it alone (a new connection, TLS
//                            handshake and reading of the authorities every time)
//
// Every iteration is timed on its own; besides the mean, each benchmark reports the median and
// the 99th percentile of single operations. The platform's order stream is read and dropped by
// the session thread, as in the program. Standard error goes to /dev/null while it runs.
#include "core/broker/test_orders.h"
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/ratio_reporter.h"
#include "core/config/test_dirs.h"
#include "core/dxtrade/dxtrade_broker.h"
#include "core/dxtrade/rest_support.h"
#include "testing/fake_dxtrade.h"
#include "testing/test_pki.h"

namespace {

using namespace corvex;
using Clock = std::chrono::steady_clock;

struct Platform {
  Platform() {
    const testing::TestPki pki = testing::make_test_pki({"localhost"}, {"127.0.0.1"});
    ca_file = (dir.path() / "ca.pem").string();
    testing_support::write_text_file(ca_file, pki.ca_pem);
    ::setenv("SSL_CERT_FILE", ca_file.c_str(), 1);
    testing::FakeDxTrade::Options options;
    options.tls = true;
    options.cert_chain_pem = pki.server_cert_pem;
    options.key_pem = pki.server_key_pem;
    fake = std::make_unique<testing::FakeDxTrade>(options);

    dxtrade::ConnectTimings timings = dxtrade::quick_connect_timings();
    timings.snapshot_window = std::chrono::milliseconds(1000);
    BrokerConfig broker;
    broker.base_url = fake->base_url();
    AccountConfig account;
    account.id = "ACC-1";
    auto c = dxtrade::DxTradeBroker::connect_with(broker, account, BrokerLogin{fake->username, fake->password}, timings);
    if (!c) {
      std::fprintf(stderr, "connect failed: %s\n", c.error().display().c_str());
      std::abort();
    }
    connected = std::make_unique<ConnectedBroker>(std::move(*c));
    dx = dynamic_cast<dxtrade::DxTradeBroker*>(connected->broker.get());
    stream = connected->start_events();
    reader = std::thread([this] {
      while (!stop) (void)stream.events.recv_for(std::chrono::milliseconds(50));
    });
  }
  ~Platform() {
    stop = true;
    reader.join();
  }

  testing_support::TempDir dir;
  std::string ca_file;
  std::unique_ptr<testing::FakeDxTrade> fake;
  std::unique_ptr<ConnectedBroker> connected;
  dxtrade::DxTradeBroker* dx = nullptr;
  EventStream stream;
  std::atomic<bool> stop{false};
  std::thread reader;
};

Platform& platform() {
  static Platform p;
  return p;
}

// The order as place_order sends it, for the requests made by hand.
const std::string kBody =
    R"({"accountId":"ACC-1","additionalParameters":{"DXBRO_ROUTING":"SMART"},"legs":[{"positionEffect":"OPENING","ratioQuantity":1,"symbol":"AAPL"}],"limitPrice":187.5,"orderSide":"BUY","orderType":"LIMIT","quantity":1,"requestId":"gwt-uid-4242-0b6e7f3c-51a2-4c4d-9e8f-a1b2c3d4e5f6","timeInForce":"DAY"})";

BrokerResult<std::string> place(dxtrade::DxTradeBroker& dx) {
  return dx.place_order(testing_orders::order("AAPL", "BUY", "LIMIT", 1, 187.5, std::nullopt, "DAY", std::nullopt, std::nullopt));
}

// The JSON API header set of the connection, with the session cookies the platform gave it.
dxtrade::HeaderList api_headers() {
  Platform& p = platform();
  const std::string cookies = p.fake->requests_to("/api/accounts/switch").back().header("Cookie").value_or("");
  return dxtrade::json_api_headers(p.dx->base_url(), p.dx->csrf_token(), p.dx->tracking_id(), cookies);
}

// A plain libcurl handle kept for every request, with the connection's headers.
class PlainCurl {
 public:
  PlainCurl() : handle_(curl_easy_init()) {
    Platform& p = platform();
    const auto headers = api_headers();
    for (const auto& [name, value] : headers)
      list_ = curl_slist_append(list_, (value.empty() ? name + ";" : name + ": " + value).c_str());
    list_ = curl_slist_append(list_, "Expect:");
    curl_easy_setopt(handle_, CURLOPT_CAINFO, p.ca_file.c_str());
    curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, list_);
    curl_easy_setopt(handle_, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(handle_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle_, CURLOPT_WRITEFUNCTION, +[](char*, std::size_t s, std::size_t n, void* body) {
      static_cast<std::string*>(body)->append(s * n, ' ');
      return s * n;
    });
    curl_easy_setopt(handle_, CURLOPT_WRITEDATA, &reply_);
    curl_easy_setopt(handle_, CURLOPT_POSTFIELDS, kBody.c_str());
    curl_easy_setopt(handle_, CURLOPT_POSTFIELDSIZE, static_cast<long>(kBody.size()));
  }
  ~PlainCurl() {
    curl_easy_cleanup(handle_);
    curl_slist_free_all(list_);
  }
  bool post(const std::string& url) {
    reply_.clear();
    curl_easy_setopt(handle_, CURLOPT_URL, url.c_str());
    long status = 0;
    return curl_easy_perform(handle_) == CURLE_OK &&
           curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status == 200;
  }

 private:
  CURL* handle_;
  curl_slist* list_ = nullptr;
  std::string reply_;
};

// Times each iteration of `op` and reports the median and 99th percentile of single operations.
template <class Op>
void timed(benchmark::State& state, Op op) {
  std::vector<double> us;
  us.reserve(1 << 16);
  for (auto _ : state) {
    const auto start = Clock::now();
    if (!op()) {
      state.SkipWithError("request failed");
      return;
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::sort(us.begin(), us.end());
  if (us.empty()) return;
  state.counters["median_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

void place_order(benchmark::State& state) {
  auto& dx = *platform().dx;
  timed(state, [&] { return place(dx).has_value(); });
}

void place_order_reference(benchmark::State& state) {
  PlainCurl curl;
  const std::string base = platform().fake->base_url();
  timed(state, [&] { return curl.post(base + "/api/prospectiveMetrics/orders/single") && curl.post(base + "/api/orders/single"); });
}

void one_request(benchmark::State& state) {
  Platform& p = platform();
  const dxtrade::HttpClient client;
  const std::string url = p.fake->base_url() + "/api/orders/single";
  const auto headers = api_headers();
  timed(state, [&] { return client.send(dxtrade::HttpMethod::Post, url, headers, kBody).has_value(); });
}

void one_request_reference(benchmark::State& state) {
  PlainCurl curl;
  const std::string url = platform().fake->base_url() + "/api/orders/single";
  timed(state, [&] { return curl.post(url); });
}

void one_request_new_client(benchmark::State& state) {
  Platform& p = platform();
  const std::string url = p.fake->base_url() + "/api/orders/single";
  const auto headers = api_headers();
  timed(state, [&] { return dxtrade::HttpClient().send(dxtrade::HttpMethod::Post, url, headers, kBody).has_value(); });
}

BENCHMARK(place_order)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(place_order_reference)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(one_request)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(one_request_reference)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(one_request_new_client)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  // place_order writes its lines to standard error; a terminal would time its own scrolling.
  const int saved = ::dup(2);
  {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    ::close(null);
  }
  (void)platform();
  corvex::bench::RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  ::dup2(saved, 2);
  corvex::bench::print_ratios(reporter);
  benchmark::Shutdown();
  std::fflush(stdout);
  std::_Exit(0);  // the platform's threads are left to the end of the process
}
