// The process's worker pool: pure computation on batches and buffers that
// a call has already read and charged to its accounts, spread over the
// processors.
//
// What runs on the pool never touches the interpreter, never pulls a batch
// from a stream and never reserves memory per worker: a buffer a parallel
// step needs is reserved per batch or per buffer by the caller, so the
// figures of a call are the same at every thread count. Work is split by
// the data (rows, columns, blocks), never by the number of threads, and
// results are merged in the order of their indices, so output never
// depends on scheduling.
//
// The pool's threads are started at the first parallel step of the process
// and live as long as it does (a forked child starts its own). A thread that
// cannot be started is left out: the pool works with those that started,
// none included, with the same results. The calling thread always works on
// its own tasks too, so a task may start a parallel step of its own without
// risk of deadlock, and with a concurrency of 1 every task runs on the
// calling thread, in index order.
#pragma once

#include <cstddef>
#include <string>
#include <type_traits>

namespace cw {

// The runtime of a C++ library loaded into a running process (this
// module's, the C++ runtime it links) gets its thread-local storage at a
// thread's first use of it, allocated then; when that allocation fails the
// C library ends the whole process. A throw uses the C++ runtime's (its
// count of uncaught exceptions), and a thread's first throw is often a
// std::bad_alloc. Every thread this module starts calls this first, so
// that the storage is allocated while there is room.
void make_thread_runtime_state();

// Processors this process may run on (its affinity mask), at least 1.
std::size_t available_processors();

// Threads that run the tasks of one parallel step at most, the calling
// thread included: the available processors, capped by the environment
// variable CORBELWICK_THREADS when it holds a positive integer (tests and CI
// run with it set to 1 and unset). Read once per process.
std::size_t pool_concurrency();

// What is wrong with CORBELWICK_THREADS, for a warning: empty when it is
// unset, blank or a positive integer. Reads it as pool_concurrency() does.
const std::string& threads_environment_problem();

namespace pool_detail {
using TaskFn = void (*)(void* context, std::size_t index);
void run_tasks(std::size_t count, TaskFn fn, void* context);
}  // namespace pool_detail

// Runs task(i) for every i in [0, count) on the pool and the calling thread
// and returns when every task that started has ended. When tasks throw, the
// exception of the lowest index is rethrown, so the first error in index
// order wins as it would in a plain loop; a task whose index is above one
// that failed may be skipped.
template <class Task>
void parallel_for(std::size_t count, Task&& task) {
  if (count == 0) return;
  if (count == 1 || pool_concurrency() == 1) {
    for (std::size_t i = 0; i < count; ++i) task(i);
    return;
  }
  auto* context = static_cast<void*>(&task);
  pool_detail::run_tasks(
      count, [](void* c, std::size_t i) { (*static_cast<std::remove_reference_t<Task>*>(c))(i); }, context);
}

// parallel_for over [0, total) cut into ranges of `grain` items (the last
// one shorter): range(begin, end) for each, by index order of the ranges.
template <class Range>
void parallel_ranges(std::size_t total, std::size_t grain, Range&& range) {
  if (total == 0) return;
  if (grain == 0) grain = 1;
  const std::size_t count = (total + grain - 1) / grain;
  parallel_for(count, [&](std::size_t k) {
    const std::size_t begin = k * grain;
    const std::size_t end = total - begin < grain ? total : begin + grain;
    range(begin, end);
  });
}

}  // namespace cw
