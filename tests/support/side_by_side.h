// Independent real-time cases run side by side.
#pragma once

#include <functional>
#include <thread>
#include <vector>

namespace tarvel::testing {

// Each case has its own simulator and port and mostly sleeps in its 100 ms
// polls, so the table takes as long as its longest case. GoogleTest
// assertions are thread-safe here.
inline void RunSideBySide(const std::vector<std::function<void()>>& cases) {
  std::vector<std::thread> threads;
  threads.reserve(cases.size());
  for (const auto& c : cases) threads.emplace_back(c);
  for (std::thread& t : threads) t.join();
}

}  // namespace tarvel::testing
