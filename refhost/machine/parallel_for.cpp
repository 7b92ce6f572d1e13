/*
 * Runs numbered items on a set of threads that share one counter, with more items allowed while
 * they run. start adds a worker, add raises the item count, and workers loop through take and run
 * until the list is closed and used up, stopped, or an item has thrown. The owner ends with
 * finish, which works too, or watch, which looks on; both join the workers, return their budget
 * and rethrow an item's error.
 */
#include "refhost/machine/parallel_for.h"

#include <system_error>
#include <utility>

namespace refhost {

parallel_for::parallel_for(const thread_budget& budget, body work, std::size_t items, caller role)
    : budget_(budget), body_(std::move(work)), role_(role), added_(items) {}

parallel_for::~parallel_for() {
    close(true);
    join();
}

void parallel_for::add(std::size_t n) {
    {
        const std::lock_guard<std::mutex> hold(mutex_);
        // Changed under the mutex so that a worker about to sleep in take cannot miss the
        // notification. The release pairs with take's acquire: what was written before add is
        // visible to whoever takes the item.
        added_.fetch_add(n, std::memory_order_release);
    }
    if (n == 1) {
        items_.notify_one();
    } else {
        items_.notify_all();
    }
}

bool parallel_for::start() {
    if (refusing_ || stopped_.load()) return false;
    // A watching caller does no work beside its threads, so the first one uses the caller's own
    // share: a budget of 4 gives it 4 workers, one lent and three taken.
    const bool lend = role_ == caller::watches && !lent_;
    if (!lend && budget_.take(1) != 1) return false;
    const unsigned worker = started_ + 1;
    {
        const std::lock_guard<std::mutex> hold(mutex_);
        // Counted before the thread exists, so watch cannot see zero while a worker is still
        // starting.
        ++running_;
    }
    const auto undo = [&] {
        {
            const std::lock_guard<std::mutex> hold(mutex_);
            --running_;
        }
        if (!lend) budget_.give_back(1);
    };
    try {
        threads_.emplace_back([this, worker] {
            work_on(worker);
            {
                const std::lock_guard<std::mutex> hold(mutex_);
                --running_;
            }
            ended_.notify_all();
        });
    } catch (const std::system_error& e) {
        undo();
        refusing_ = true;
        refused_ = e.code().message();
        return false;
    } catch (...) {
        undo();
        throw;
    }
    ++started_;
    if (lend) {
        lent_ = true;
    } else {
        ++taken_;
    }
    return true;
}

void parallel_for::finish() {
    // Closing comes first, or the caller's own work_on would wait for more items without end.
    close(false);
    work_on(0);
    join();
    rethrow_error();
}

void parallel_for::watch(std::chrono::milliseconds every, const std::function<void()>& look) {
    close(false);
    try {
        if (started_ == 0) {
            for (std::size_t k; take(k);) {
                run(k, 0);
                look();
            }
        } else {
            for (;;) {
                {
                    std::unique_lock<std::mutex> hold(mutex_);
                    if (ended_.wait_for(hold, every, [&] { return running_ == 0; })) break;
                }
                look();
            }
        }
    } catch (...) {
        close(true);
        join();
        throw;
    }
    join();
    rethrow_error();
}

// Items are taken in order, so once one has thrown, every item before it has been taken.
bool parallel_for::take(std::size_t& item) {
    for (;;) {
        if (stopped_.load(std::memory_order_relaxed) || failed()) return false;
        std::size_t k = next_.load();
        if (k < added_.load(std::memory_order_acquire)) {
            if (next_.compare_exchange_weak(k, k + 1)) {
                item = k;
                return true;
            }
            continue;
        }
        std::unique_lock<std::mutex> hold(mutex_);
        items_.wait(hold, [&] {
            return closed_ || stopped_.load() || failed() || next_.load() < added_.load();
        });
        // Closed with nothing left. Otherwise the loop goes round again to take an item or to see
        // the stop or error.
        if (next_.load() >= added_.load()) return false;
    }
}

void parallel_for::run(std::size_t item, unsigned worker) {
    try {
        body_(item, worker);
    } catch (...) {
        {
            const std::lock_guard<std::mutex> hold(mutex_);
            // Keeps the error of the lowest item: if 5 throws and then 3, that of 3 is rethrown.
            if (item < first_error_.load()) {
                first_error_.store(item);
                error_ = std::current_exception();
            }
        }
        items_.notify_all();
    }
}

void parallel_for::work_on(unsigned worker) {
    for (std::size_t k; take(k);) run(k, worker);
}

void parallel_for::close(bool stop) {
    {
        const std::lock_guard<std::mutex> hold(mutex_);
        closed_ = true;
        if (stop) stopped_.store(true);
    }
    items_.notify_all();
}

// Needs close first, or idle workers would not end. Clearing the list and the count makes a second
// call, from the destructor, do nothing.
void parallel_for::join() {
    for (auto& t : threads_) t.join();
    threads_.clear();
    budget_.give_back(taken_);
    taken_ = 0;
}

void parallel_for::rethrow_error() {
    if (error_) std::rethrow_exception(error_);
}

}  // namespace refhost
