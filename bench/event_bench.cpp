// Benchmarks of the event texts the market-data side sends most often: "depth-update" ten times a
// second with both sides of the book, and "trades-batch" with up to 512 prints. The plain reference
// builds the same value as a generic JSON tree and prints it, in the same run.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/events/payloads.h"
#include "bench/ratio_reporter.h"

namespace {

using namespace corvex;

// Both builders pick names by index modulo 8, which relies on this table holding exactly eight
// entries.
const char* const kExchanges[] = {"NSDQ", "ARCA", "BATS", "EDGX", "NYSE", "IEX", "MEMX", "AMEX"};

// Builds a book with `levels` levels per side, bids stepping down a cent from 189.27 and asks up a
// cent from 189.29. Level i lists 1 + i % 3 exchanges. For example, at i = 4 there are two bid
// exchanges sized 104 and 204, so the bid total is 308.
DepthUpdatePayload depth_payload(int levels) {
  DepthUpdatePayload p;
  for (int i = 0; i < levels; ++i) {
    AggregatedLevel bid{189.27 - 0.01 * i, 0, {}};
    AggregatedLevel ask{189.29 + 0.01 * i, 0, {}};
    // total_size starts at 0 and adds each size as it is appended, so a level's total always
    // equals the sum of its breakdown.
    for (int e = 0; e < 1 + i % 3; ++e) {
      bid.exchanges.emplace_back(kExchanges[(i + e) % 8], 100 * (e + 1) + i);
      ask.exchanges.emplace_back(kExchanges[(i + e + 3) % 8], 200 * (e + 1) + i);
      bid.total_size += bid.exchanges.back().second;
      ask.total_size += ask.exchanges.back().second;
    }
    p.bids.push_back(std::move(bid));
    p.asks.push_back(std::move(ask));
  }
  p.best_bid = 189.27;
  p.best_ask = 189.29;
  p.spread = 0.02;
  p.update_count = 1234567;
  p.pressure = 1.137;
  p.pressure_z = 0.42;
  p.cum100 = 312.5;
  p.cum20 = 40;
  p.cum5 = -12.25;
  p.upticks = 17;
  p.downticks = 9;
  p.total_volume = 2531400;
  p.vwap = 189.0137;
  return p;
}

std::vector<TradeUpdatePayload> trades(int n) {
  std::vector<TradeUpdatePayload> out;
  for (int i = 0; i < n; ++i)
    out.push_back(TradeUpdatePayload{"09:31:0" + std::to_string(i % 10) + ".123", 189.27 + 0.01 * (i % 7),
                                     100.0 * (1 + i % 5), kExchanges[i % 8]});
  return out;
}

// Each level becomes an object of price, total_size and an array of [name, size] pairs.
// ordered_json keeps the keys in insertion order.
nlohmann::ordered_json reference_levels(const std::vector<AggregatedLevel>& levels) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& l : levels) {
    auto exchanges = nlohmann::ordered_json::array();
    for (const auto& [name, size] : l.exchanges) exchanges.push_back(nlohmann::ordered_json::array({name, size}));
    out.push_back({{"price", l.price}, {"total_size", l.total_size}, {"exchanges", std::move(exchanges)}});
  }
  return out;
}

// An empty optional becomes an explicit null, so the key is still written.
nlohmann::ordered_json optional_number(const std::optional<double>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

// This is the generic-tree counterpart of serialize_depth_update. Only spread, best_bid, best_ask
// and pressure_z pass through optional_number, so only they can come out as null.
std::string reference_depth_update(const DepthUpdatePayload& p) {
  nlohmann::ordered_json j;
  j["bids"] = reference_levels(p.bids);
  j["asks"] = reference_levels(p.asks);
  j["spread"] = optional_number(p.spread);
  j["best_bid"] = optional_number(p.best_bid);
  j["best_ask"] = optional_number(p.best_ask);
  j["update_count"] = p.update_count;
  j["pressure"] = p.pressure;
  j["pressure_z"] = optional_number(p.pressure_z);
  j["cum100"] = p.cum100;
  j["cum20"] = p.cum20;
  j["cum5"] = p.cum5;
  j["upticks"] = p.upticks;
  j["downticks"] = p.downticks;
  j["total_volume"] = p.total_volume;
  j["vwap"] = p.vwap;
  return j.dump();
}

// Writes one object per print, in batch order. An empty batch dumps as "[]".
std::string reference_trades_batch(const std::vector<TradeUpdatePayload>& batch) {
  auto j = nlohmann::ordered_json::array();
  for (const auto& t : batch)
    j.push_back({{"time", t.time}, {"price", t.price}, {"size", t.size}, {"exchange", t.exchange}});
  return j.dump();
}

// The payload is built once, outside the loop, so only serialisation is timed. DoNotOptimize keeps
// the returned string from being discarded.
void BM_depth_update(benchmark::State& s) {
  const DepthUpdatePayload p = depth_payload(static_cast<int>(s.range(0)));
  for (auto _ : s) benchmark::DoNotOptimize(serialize_depth_update(p));
}
void BM_depth_update_reference(benchmark::State& s) {
  const DepthUpdatePayload p = depth_payload(static_cast<int>(s.range(0)));
  for (auto _ : s) benchmark::DoNotOptimize(reference_depth_update(p));
}
void BM_trades_batch(benchmark::State& s) {
  const auto batch = trades(static_cast<int>(s.range(0)));
  for (auto _ : s) benchmark::DoNotOptimize(serialize_trades_batch(batch));
}
void BM_trades_batch_reference(benchmark::State& s) {
  const auto batch = trades(static_cast<int>(s.range(0)));
  for (auto _ : s) benchmark::DoNotOptimize(reference_trades_batch(batch));
}

// The depth benchmarks run with ten and thirty levels per side. The trades benchmarks run with a
// single print and with 512 prints.
BENCHMARK(BM_depth_update)->Arg(10)->Arg(30);
BENCHMARK(BM_depth_update_reference)->Arg(10)->Arg(30);
BENCHMARK(BM_trades_batch)->Arg(1)->Arg(512);
BENCHMARK(BM_trades_batch_reference)->Arg(1)->Arg(512);

// Both sides must write the same value, or the ratio compares different work.
bool same_values() {
  // Checks the largest sizes only. Both texts are parsed into unordered nlohmann::json values, so
  // key order and number spelling do not count as differences.
  const auto p = depth_payload(30);
  const auto batch = trades(512);
  return nlohmann::json::parse(serialize_depth_update(p)) == nlohmann::json::parse(reference_depth_update(p)) &&
         nlohmann::json::parse(serialize_trades_batch(batch)) == nlohmann::json::parse(reference_trades_batch(batch));
}

}  // namespace

int main(int argc, char** argv) {
  // This check runs before benchmark::Initialize, so a mismatch exits with status 1 without timing
  // anything.
  if (!same_values()) {
    std::fprintf(stderr, "event_bench: our text and the reference's differ\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  // Unrecognised command-line flags end the run with status 1 instead of being ignored.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  corvex::bench::RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // print_ratios reads what the reporter recorded, so it must follow RunSpecifiedBenchmarks.
  corvex::bench::print_ratios(reporter);
  benchmark::Shutdown();
  return 0;
}
