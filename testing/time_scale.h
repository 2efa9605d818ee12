#pragma once
// How much room a test gives the program's own reactions. Under the sanitizers the same code runs
// several times slower (the address-sanitizer build is also unoptimised), so a bound a test puts on
// how soon something happens, and a deadline of the program the test must not run into by its own
// slowness, are multiplied by this factor. Header only: the runtime's own tests use it too.
#include <chrono>
#include <thread>

namespace corvex::testing {

#if defined(__SANITIZE_THREAD__)
inline constexpr int kTimeScale = 5;
#elif defined(__SANITIZE_ADDRESS__)
inline constexpr int kTimeScale = 3;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr int kTimeScale = 5;
#elif __has_feature(address_sanitizer)
inline constexpr int kTimeScale = 3;
#else
inline constexpr int kTimeScale = 1;
#endif
#else
inline constexpr int kTimeScale = 1;
#endif

// `d` stretched for the build the test runs in.
template <class Rep, class Period>
constexpr std::chrono::duration<Rep, Period> scaled(std::chrono::duration<Rep, Period> d) {
  return d * kTimeScale;
}

// Checks `done` every few milliseconds until it holds or `within`, stretched for the build, has
// passed. The bound is read from the clock and stretched as the program's own deadlines are in the
// slower builds; a fixed count of naps is neither, and ran out before a deadline it waited on.
template <class Done>
bool poll_until(Done&& done, std::chrono::milliseconds within,
                std::chrono::milliseconds nap = std::chrono::milliseconds(5)) {
  const auto until = std::chrono::steady_clock::now() + scaled(within);
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(nap);
  }
}

}  // namespace corvex::testing
