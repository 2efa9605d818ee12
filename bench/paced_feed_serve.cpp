// The paced loopback market-data server on its own, for runs of the whole program against a
// steady feed: it streams depth rows at the given rate to every subscribed connection until it is
// killed. Prints "port N" (WebSocket) once it listens, with "quic-port N" before it when the QUIC
// server started (it is started first, so its outcome is known by then). With
// "streams", a QUIC connection gets each row on a stream of its own; with "mixed", one tick's rows
// in datagrams and the next's on a stream each; otherwise rows in datagrams.
//
//   paced_feed_serve RATE [datagrams|streams|mixed]
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "bench/paced_feed_server.h"

int main(int argc, char** argv) {
  using namespace corvex::bench;
  const std::string quic_rows = argc == 3 ? argv[2] : "datagrams";
  if ((argc != 2 && argc != 3) || (quic_rows != "datagrams" && quic_rows != "streams" && quic_rows != "mixed")) {
    std::fprintf(stderr, "usage: %s ROWS_PER_SECOND [datagrams|streams|mixed]\n", argv[0]);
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
  control->quic_streams.store(quic_rows != "datagrams");
  control->quic_mixed.store(quic_rows == "mixed");
  std::thread server([&] { run_paced_feed_server(*control); });
  while (control->port.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (const int quic_port = control->quic_port.load(); quic_port != 0) std::printf("quic-port %d\n", quic_port);
  std::printf("port %d\n", control->port.load());
  std::fflush(stdout);
  server.join();
  return 0;
}
