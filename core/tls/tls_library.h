#pragma once
// OpenSSL frees each thread's own state (its error queue, its random generator) when the thread
// ends, through a thread-exit hook that its exit-time cleanup takes away. A thread that ends after
// that cleanup (a blocking-pool thread retiring while the exit runs, a thread joined by a static's
// destructor) leaves its state behind. Started without that cleanup, every thread frees its own at
// its end, whenever that comes; what the library holds for the whole process goes with the process.
//
// This must be the library's first initialisation to count, so every file that uses the library
// calls it from its static initialisation:
//   [[maybe_unused]] const bool kTlsLibrary = corvex::init_tls_library();
#include <openssl/crypto.h>

namespace corvex {

inline bool init_tls_library() {
  static const bool done = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
  return done;
}

}  // namespace corvex
