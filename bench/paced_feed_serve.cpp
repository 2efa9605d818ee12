// The paced loopback market-data server on its own, for runs of the whole program against a
// steady feed: it streams depth rows at the given rate to every subscribed connection until it is
// killed. Prints "port N" on standard output once it listens.
//
//   paced_feed_serve RATE
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "bench/paced_feed_server.h"

int main(int argc, char** argv) {
  using namespace corvex::bench;
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s ROWS_PER_SECOND\n", argv[0]);
    return 2;
  }
  char* end = nullptr;
  const unsigned long long rate = std::strtoull(argv[1], &end, 10);
  if (end == argv[1] || *end != '\0' || rate == 0) {
    std::fprintf(stderr, "not a rate: %s\n", argv[1]);
    return 2;
  }
  auto control = std::make_unique<PacedFeedControl>();
  control->rate.store(rate);
  control->rate_epoch.store(1);
  std::thread server([&] { run_paced_feed_server(*control); });
  while (control->port.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::printf("port %d\n", control->port.load());
  std::fflush(stdout);
  server.join();
  return 0;
}
