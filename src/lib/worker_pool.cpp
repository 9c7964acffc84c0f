#include "lib/worker_pool.h"

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <limits>
#include <mutex>
#include <thread>

#include "lib/environment.h"
#include "lib/error.h"
#include "lib/text.h"

namespace cw {

void make_thread_runtime_state() {
  // Kept in a volatile: the library declares the function pure, and an
  // unused result would let the call go.
  volatile int uncaught = std::uncaught_exceptions();
  (void)uncaught;
}

std::size_t available_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::size_t>(n);
  }
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

namespace {

// The concurrency of the process's pool: the available processors, capped
// by CORBELWICK_THREADS when it holds a positive decimal integer (white
// space around it ignored). Any other value leaves them uncapped and is
// described for a warning.
struct Concurrency {
  std::size_t threads;
  std::string problem;
};

Concurrency choose_concurrency() {
  const std::size_t processors = available_processors();
  const EnvironmentSetting cap = read_environment("CORBELWICK_THREADS");
  if (!cap.given()) return {processors, {}};
  const bool digits = cap.value.find_first_not_of("0123456789") == std::string::npos;
  std::uint64_t value = 0;
  // Digits beyond 64 bits are a cap no machine reaches.
  if (digits && !text::parse_u64_digits(cap.value, value)) value = std::numeric_limits<std::uint64_t>::max();
  if (value == 0) {
    const std::string all = processors == 1 ? std::string("the 1 available processor")
                                            : "all " + std::to_string(processors) + " available processors";
    return {processors, environment_problem(cap, "a positive integer", all)};
  }
  return {value < processors ? static_cast<std::size_t>(value) : processors, {}};
}

const Concurrency& concurrency() {
  static const Concurrency chosen = choose_concurrency();
  return chosen;
}

constexpr std::size_t kNoFailure = std::numeric_limits<std::size_t>::max();

// One parallel step. It lives on the stack of the thread that started it;
// the pool's lock guards which threads may still reach it.
struct Job {
  pool_detail::TaskFn fn;
  void* context;
  std::size_t count;
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> failed_at{kNoFailure};
  std::mutex error_lock;
  std::exception_ptr error;  // of the lowest failed index
  // Guarded by the pool's lock.
  std::size_t helpers = 0;  // pool threads working on it now
  bool queued = false;
  std::condition_variable helpers_gone;

  // Set when a task's thread was ended inside it (below).
  std::atomic<bool> abandoned{false};

  // Claims and runs tasks until none is left.
  void work() {
    for (;;) {
      const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= count) return;
      if (i > failed_at.load(std::memory_order_relaxed)) continue;
      try {
        fn(context, i);
      } catch (...) {
        if (handling_foreign_exception()) {
          // The thread is being ended (pthread_exit: a daemon thread of
          // the interpreter at finalization). Tasks never call into
          // Python, but should one, the unwind goes on to the thread's
          // start; the step is then failed (no task after this one
          // starts), not finished as if the task had run.
          failed_at.store(0, std::memory_order_relaxed);
          abandoned.store(true, std::memory_order_relaxed);
          throw;
        }
        std::lock_guard<std::mutex> guard(error_lock);
        if (i < failed_at.load(std::memory_order_relaxed)) {
          failed_at.store(i, std::memory_order_relaxed);
          error = std::current_exception();
        }
      }
    }
  }
  bool exhausted() const { return next.load(std::memory_order_relaxed) >= count; }
};

class WorkerPool {
 public:
  // Starts up to `wanted` threads and works with those that started: a
  // thread that cannot start (its stack cannot be mapped under an address
  // space limit, a limit on processes) is left out, never an error, since
  // the calling thread of a step works on its tasks too and the results do
  // not depend on how many threads help (none is fine). The pool does not
  // try again later to start the missing ones: such a shortage is mostly a
  // limit that lasts, a retry would cost a failed start at every step, and
  // a thread stack mapped later could take the room a call's own buffers
  // need. The threads serve for the life of the process: detached at once
  // and never joined, since the pool is never destroyed (a join at exit
  // could wait on a step that an abandoned thread of the interpreter left
  // running).
  //
  // Each thread, this one first, makes the C++ runtime's per-thread state
  // before the next stack is mapped (see make_thread_runtime_state), so that no
  // thread is left to make it at its first throw, which may be a
  // std::bad_alloc when the stacks have taken the last room.
  explicit WorkerPool(std::size_t wanted) {
    make_thread_runtime_state();
    std::unique_lock<std::mutex> guard(lock_);
    while (threads_ < wanted) {
      try {
        std::thread([this] { serve(); }).detach();
      } catch (...) {  // std::system_error from the start, std::bad_alloc from its state
        break;
      }
      ++threads_;
      ready_to_serve_.wait(guard, [&] { return serving_ == threads_; });
    }
  }

  void run(std::size_t count, pool_detail::TaskFn fn, void* context) {
    Job job;
    job.fn = fn;
    job.context = context;
    job.count = count;
    if (threads_ == 0) {
      // No thread started: the caller does every task, in index order.
      job.work();
      if (job.error) std::rethrow_exception(job.error);
      return;
    }
    {
      std::lock_guard<std::mutex> guard(lock_);
      jobs_.push_back(&job);
      job.queued = true;
    }
    // One task is the caller's own; each other may wake a thread.
    if (count - 1 >= threads_) {
      work_ready_.notify_all();
    } else {
      for (std::size_t k = 0; k + 1 < count; ++k) work_ready_.notify_one();
    }
    {
      // The job lives on this stack: however the caller leaves its own
      // share (an unwind that ends this thread included), no helper may
      // still be working on it.
      struct AwaitHelpers {
        WorkerPool& pool;
        Job& job;
        ~AwaitHelpers() {
          std::unique_lock<std::mutex> guard(pool.lock_);
          pool.unqueue(job);
          job.helpers_gone.wait(guard, [&] { return job.helpers == 0; });
        }
      } await_helpers{*this, job};
      job.work();
    }
    if (job.abandoned.load(std::memory_order_relaxed)) {
      throw InternalFault("a worker thread of the pool was ended inside a task");
    }
    if (job.error) std::rethrow_exception(job.error);
  }

 private:
  void serve() {
    make_thread_runtime_state();
    std::unique_lock<std::mutex> guard(lock_);
    ++serving_;
    ready_to_serve_.notify_one();
    for (;;) {
      work_ready_.wait(guard, [&] { return !jobs_.empty(); });
      Job* job = jobs_.front();
      if (job->exhausted()) {
        unqueue(*job);
        continue;
      }
      ++job->helpers;
      guard.unlock();
      {
        // Handed back however the work ends: a caller waits for it.
        struct HandBack {
          WorkerPool& pool;
          Job& job;
          std::unique_lock<std::mutex>& guard;
          ~HandBack() {
            guard.lock();
            pool.unqueue(job);
            if (--job.helpers == 0) job.helpers_gone.notify_all();
          }
        } hand_back{*this, *job, guard};
        job->work();
      }
    }
  }

  // Takes a job whose tasks are all claimed off the queue (under lock_).
  void unqueue(Job& job) {
    if (!job.queued) return;
    for (auto it = jobs_.begin(); it != jobs_.end(); ++it) {
      if (*it == &job) {
        jobs_.erase(it);
        break;
      }
    }
    job.queued = false;
  }

  std::mutex lock_;
  std::condition_variable work_ready_;
  std::deque<Job*> jobs_;
  // Threads started, fixed once the constructor returns.
  std::size_t threads_ = 0;
  // While the constructor runs: threads that have their exception state.
  std::size_t serving_ = 0;
  std::condition_variable ready_to_serve_;
};

// The pool of this process, started at its first parallel step. A child
// forked from a process whose pool had started has none of its threads, and
// maybe a lock that one of them held: the child forgets the inherited pool
// (leaving it untouched) and starts its own when it needs one.
std::mutex* g_creation = new std::mutex;
std::atomic<WorkerPool*> g_pool{nullptr};

void forget_pool_in_child() {
  g_creation = new std::mutex;
  g_pool.store(nullptr, std::memory_order_relaxed);
}

WorkerPool& process_pool() {
  if (WorkerPool* pool = g_pool.load(std::memory_order_acquire)) return *pool;
  std::lock_guard<std::mutex> guard(*g_creation);
  WorkerPool* pool = g_pool.load(std::memory_order_relaxed);
  if (pool == nullptr) {
    static const bool registered = [] { return ::pthread_atfork(nullptr, nullptr, forget_pool_in_child) == 0; }();
    (void)registered;
    // Only a std::bad_alloc can leave here (a thread that does not start
    // is no failure): then no pool is kept and the next step tries again.
    pool = new WorkerPool(pool_concurrency() - 1);
    g_pool.store(pool, std::memory_order_release);
  }
  return *pool;
}

}  // namespace

std::size_t pool_concurrency() { return concurrency().threads; }

const std::string& threads_environment_problem() { return concurrency().problem; }

namespace pool_detail {

void run_tasks(std::size_t count, TaskFn fn, void* context) { process_pool().run(count, fn, context); }

}  // namespace pool_detail

}  // namespace cw
