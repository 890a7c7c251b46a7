#include "find.hpp"

#include <pybind11/pybind11.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "navo/navo.hpp"
#include "waiting.hpp"

namespace py = pybind11;

namespace navo_python {

namespace {

// The search runs on a thread of its own, one library find_streams() after another. Cutting
// the wait into the short slices of other waits would send a discovery query every slice; a
// slice this long sends them at the library's own pace, and only an interrupted search keeps
// running (at most this long) after its call has returned.
constexpr double search_slice = 1.0;

struct search_state {
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;
  bool cancelled = false;
  std::vector<navo::stream_info> found;
  std::exception_ptr error;
};

std::mutex abandoned_mutex;
std::vector<std::thread> abandoned;

void search(const std::shared_ptr<search_state>& state,
            const std::optional<std::pair<std::string, std::string>>& by, std::int32_t minimum,
            bool endless, double deadline) noexcept {
  std::set<std::string> seen;
  try {
    while (true) {
      const double left = endless ? search_slice : deadline - navo::local_clock();
      // A 2.5 second search that nothing ends sooner uses slices of 1, 1 and about 0.5 seconds.
      // The deadline is tested after the search, so a timeout of 0 still asks once.
      const double slice = std::clamp(left, 0.0, search_slice);
      auto more = by ? navo::find_streams(by->first, by->second, minimum, slice)
                     : navo::find_streams(slice);
      std::lock_guard<std::mutex> lock(state->mutex);
      for (auto& info : more) {
        // Successive searches report the same streams again; the uid keeps each to one entry.
        if (seen.insert(info.uid()).second) state->found.push_back(std::move(info));
      }
      if (state->cancelled) break;
      if (minimum > 0 && state->found.size() >= static_cast<std::size_t>(minimum)) break;
      if (!endless && navo::local_clock() >= deadline) break;
    }
  } catch (...) {
    std::lock_guard<std::mutex> lock(state->mutex);
    state->error = std::current_exception();
  }
  std::lock_guard<std::mutex> lock(state->mutex);
  state->done = true;
  state->changed.notify_all();
}

}  // namespace

std::vector<navo::stream_info> find_streams(
    const std::optional<std::pair<std::string, std::string>>& by, std::int32_t minimum,
    double timeout) {
  auto state = std::make_shared<search_state>();
  timeout = navo::wait_limit(timeout);
  const bool endless = timeout >= navo::forever;
  const double deadline = navo::local_clock() + timeout;
  // A call that does not return normally (Ctrl-C, or the thread ended as the interpreter
  // goes away) leaves the search to stop by itself; it is joined at exit.
  struct searcher {
    std::shared_ptr<search_state> state;
    std::thread thread;
    ~searcher() {
      if (!thread.joinable()) return;
      {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->cancelled = true;
      }
      std::lock_guard<std::mutex> lock(abandoned_mutex);
      abandoned.push_back(std::move(thread));
    }
  } worker{state, std::thread([state, by, minimum, endless, deadline] {
             search(state, by, minimum, endless, deadline);
           })};
  while (true) {
    const bool done = without_gil([&] {
      std::unique_lock<std::mutex> lock(state->mutex);
      return state->changed.wait_for(lock, std::chrono::duration<double>(wait_slice),
                                     [&] { return state->done; });
    });
    if (done) break;
    check_signals();
  }
  worker.thread.join();
  if (state->error) std::rethrow_exception(state->error);
  return std::move(state->found);
}

void join_abandoned_searches() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(abandoned_mutex);
    // Swapped out so that the mutex is not held during the joins.
    threads.swap(abandoned);
  }
  for (auto& t : threads) t.join();
}

}  // namespace navo_python
