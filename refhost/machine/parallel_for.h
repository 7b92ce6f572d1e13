// The one way this program shares work among threads: items taken in order from one counter by
// the threads the --jobs budget lends, so that however many of them the system starts, every
// item is done.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "refhost/machine/machine.h"

namespace refhost {

// body(item, worker) once for every item, on the threads started for it and on the thread that
// runs it: worker 0 is that thread, 1, 2, ... the others in the order they started. A thread
// the system will not start (std::system_error) leaves its share to those that did: fewer
// threads, the work still done, by this thread alone where none starts.
//
// An item that throws ends the taking of the items after it (those before it are still done);
// once every thread is done, the exception of the earliest item that threw is thrown again, the
// one that doing the items in order would have met.
class parallel_for {
  public:
    using body = std::function<void(std::size_t item, unsigned worker)>;

    // Whether the thread that runs it takes items beside the threads it starts, or only watches
    // them (writes what they make), lending its place in the budget to the first of them.
    enum class caller { works, watches };

    parallel_for(const thread_budget& budget, body work, std::size_t items = 0,
                 caller role = caller::works);
    // Ends the taking, and waits for the threads: no item is begun after it is called.
    ~parallel_for();
    parallel_for(const parallel_for&) = delete;
    parallel_for& operator=(const parallel_for&) = delete;

    // `n` items more, of a loop that finds its items as it goes; before finish().
    void add(std::size_t n = 1);
    // One thread more, where the budget has one and the system starts it. Once the system has
    // refused one, no more are tried.
    bool start();

    // Until every item is done: this thread takes them too, then waits for the others. Throws the
    // error of the earliest item that threw.
    void finish();
    // Until the threads have done every item, look() on this thread every `every` (sooner once
    // the last has ended); look() may start more. Where no thread runs, this thread takes the
    // items itself, with look() after each. What look() throws ends the taking and is thrown
    // once the threads are done; otherwise, as finish().
    void watch(std::chrono::milliseconds every, const std::function<void()>& look);

    // Whether an item has thrown, so that the items after it are not taken.
    bool failed() const { return first_error_.load(std::memory_order_relaxed) != none; }
    // The threads started, this one not counted.
    unsigned threads() const { return started_; }
    // Why the system would not start a thread, where it would not.
    const std::string& refused() const { return refused_; }

  private:
    static constexpr std::size_t none = std::numeric_limits<std::size_t>::max();

    bool take(std::size_t& item);
    void run(std::size_t item, unsigned worker);
    void work_on(unsigned worker);
    void close(bool stop);
    void join();
    void rethrow_error();

    const thread_budget& budget_;
    body body_;
    caller role_;
    bool lent_ = false;  // the watching caller's place is a started thread's
    bool refusing_ = false;
    std::string refused_;

    alignas(64) std::atomic<std::size_t> next_{0};
    alignas(64) std::atomic<std::size_t> added_;
    std::atomic<std::size_t> first_error_{none};
    std::atomic<bool> stopped_{false};

    // Under mutex_: whether more items can come, the threads still running, and the first error.
    std::mutex mutex_;
    std::condition_variable items_, ended_;
    bool closed_ = false;
    unsigned running_ = 0;
    std::exception_ptr error_;

    std::vector<std::thread> threads_;
    unsigned started_ = 0;
    unsigned taken_ = 0;  // of them, those the budget lent
};

// f(k) for every k < n, on as many of the budget's threads as there are items for, this one
// among them.
template <class F>
void parallel_for_each(const thread_budget& budget, std::size_t n, const F& f) {
    parallel_for work(
        budget, [&f](std::size_t k, unsigned) { f(k); }, n);
    for (std::size_t more = 1; more < n && work.start(); ++more) {
    }
    work.finish();
}

}  // namespace refhost
