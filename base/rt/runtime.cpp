#include "base/rt/runtime.hpp"
#include "base/rt/io_lanes.hpp"
#include "base/rt/run_on_runtime.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace pellakin::rt {
namespace {

// Grows a thread for each job that finds every thread busy; idle threads leave after 10 s.
class BlockingPool {
 public:
  void submit(std::move_only_function<void()> job) {
    std::unique_lock lock(mutex_);
    jobs_.push_back(std::move(job));
    // An idle thread takes one job once it wakes (it counts as idle until then), so a job beyond
    // them would wait behind another job, which may block for long or wait for this one.
    if (static_cast<std::size_t>(idle_) >= jobs_.size()) {
      // Woken after the unlock, so the thread does not wake only to wait for this lock.
      lock.unlock();
      cv_.notify_one();
      return;
    }
    ++threads_;
    lock.unlock();
    std::thread([this] { work(); }).detach();
  }

 private:
  void work() {
    std::unique_lock lock(mutex_);
    while (true) {
      if (jobs_.empty()) {
        ++idle_;
        bool woke = cv_.wait_for(lock, std::chrono::seconds(10), [this] { return !jobs_.empty(); });
        --idle_;
        if (!woke) {
          --threads_;
          return;
        }
      }
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::move_only_function<void()>> jobs_;
  int idle_ = 0;
  int threads_ = 0;
};

// A detached thread that runs `io` for the life of the process.
void run_detached(asio::io_context& io) {
  std::thread([&io] {
    while (true) {
      try {
        io.run();
        return;
      } catch (const std::exception& e) {
        // A task that escaped its own error handling; the runtime goes on.
        std::fprintf(stderr, "pellakin: task failed: %s\n", e.what());
      }
    }
  }).detach();
}

// Built on first use and never destroyed: detached threads may still be inside it while the
// process exits.
template <class T>
T& built_once() {
  static T* instance = [] {
    try {
      return new T();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "pellakin: the asynchronous runtime was not built: %s\n", e.what());
      std::exit(1);
    }
  }();
  return *instance;
}

struct Runtime {
  // Hint 1, although several threads run it: work posted from one of its threads stays on that
  // thread's own queue, run when its current step returns, instead of waking an idle thread
  // through the scheduler's lock (most of a turn's futex calls), and a thread that takes a
  // completion while more wait wakes no other to take them. Work posted from outside (the
  // blocking pool, the lanes, the main thread) still wakes an idle thread. So no step may wait
  // on work it has itself posted: steps here are short and never block on the runtime.
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  BlockingPool blocking;

  Runtime() {
    // Few threads: blocking work goes to the pool and sockets to the lanes, so these mostly run
    // short steps. Each post wakes an idle thread and each wake-up contends for the scheduler's
    // lock; one per core spent a turn's CPU largely on futex wake-ups and context switches.
    unsigned n = std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
    for (unsigned i = 0; i < n; ++i) run_detached(io);
  }
};

Runtime& runtime() { return built_once<Runtime>(); }

struct IoLane {
  // The hint tells asio that one thread runs it: a completion is never handed to another thread.
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  // Its thread starts when the lane is first handed out: a server's start needs one lane, and
  // starting them all there cost a thread creation each before the first request could come.
  std::once_flag started;
};

struct IoLanes {
  std::vector<std::unique_ptr<IoLane>> lanes;
  std::atomic<unsigned> next{0};

  IoLanes() {
    // Half the cores: the database lock serialises most requests anyway, and a lane left idle
    // costs a thread parked in its poll.
    unsigned n = std::clamp(std::thread::hardware_concurrency() / 2, 2u, 8u);
    for (unsigned i = 0; i < n; ++i) lanes.push_back(std::make_unique<IoLane>());
  }
};

}  // namespace

asio::io_context& shared_runtime() { return runtime().io; }

asio::any_io_executor io_lane() {
  auto& all = built_once<IoLanes>();
  unsigned i = all.next.fetch_add(1, std::memory_order_relaxed) % all.lanes.size();
  auto& lane = *all.lanes[i];
  std::call_once(lane.started, [&lane] { run_detached(lane.io); });
  return lane.io.get_executor();
}

void submit_blocking(std::move_only_function<void()> job) { runtime().blocking.submit(std::move(job)); }

void run_on_runtime(std::move_only_function<void()> job) {
  auto& io = shared_runtime();
  if (io.get_executor().running_in_this_thread()) {
    job();
    return;
  }
  std::promise<void> done;
  auto finished = done.get_future();
  asio::post(io, [&job, &done] {
    try {
      job();
      done.set_value();
    } catch (...) {
      done.set_exception(std::current_exception());
    }
  });
  finished.get();
}

namespace detail {

Task<void> on_blocking_pool(std::move_only_function<void()> job) {
  auto caller = co_await asio::this_coro::executor;
  auto initiation = [job = std::move(job), caller](auto handler) mutable {
    submit_blocking([job = std::move(job), caller, handler = std::move(handler)]() mutable {
      job();
      asio::post(caller, std::move(handler));
    });
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(std::move(initiation), asio::use_awaitable);
}

}  // namespace detail

std::string describe_exception(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown failure";
  }
}

}  // namespace pellakin::rt
