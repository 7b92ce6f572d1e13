// A sweep's independent points solved on several threads, each with a network of its own, and
// their CSV written in order while they are solved.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "refhost/host/message_text.h"
#include "refhost/machine/parallel_for.h"
#include "refhost/tool/sweep_steps.h"
#include "refhost/tool/writers.h"

namespace refhost::tool {
namespace {

// A sweep's CSV written while its points are still being solved. Each batch's rows are put into
// text by the thread that solved it and handed over whole (the text of the next batch, which
// another thread is making, would otherwise lie beside it); the thread that watches the others
// writes the batches in order, each once it and every batch before it are done: then no point
// before it is left to fail, and a failure within it has cut its rows short. A batch's text goes
// once it is written, and the text handed over and not yet written is bounded: where the output
// is slower than the threads, they wait for it before they take more points.
class csv_batches {
  public:
    csv_batches(csv_stream& csv, std::size_t points, std::size_t batch)
        : csv_(csv), batch_(batch), text_((points + batch - 1) / batch), ready_(text_.size()) {}

    // The batch from point `from` on, its rows in `rows`, which is left empty for the next.
    void hand_over(std::size_t from, std::string& rows) {
        backlog_.fetch_add(rows.size());
        text_[from / batch_] = rows;
        rows.clear();
        ready_[from / batch_].store(true, std::memory_order_release);
    }
    // Before a thread takes more points: waits while the backlog is full, unless `stop` (a
    // failure, which ends the writing). The batch the writer waits for is never held up by
    // this: it was taken before, by a thread that does not wait until it is handed over.
    template <class Stop>
    void wait_for_room(const Stop& stop) const {
        while (backlog_.load() > csv_backlog_bound && !stop()) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
    // The batches ready in order and before the first point that failed, a megabyte or more
    // at a time, not a system call a batch; all that is ready when `last`. The first failure
    // is read after each batch is seen ready: a batch handed over has made known any failure
    // within it, and one read before could be older than the batch.
    void write_ready(const std::atomic<std::size_t>& first_failure, bool last) {
        while (written_ < text_.size() && ready_[written_].load(std::memory_order_acquire) &&
               written_ * batch_ < first_failure.load()) {
            pending_ += text_[written_];
            const std::size_t bytes = text_[written_].size();
            std::string().swap(text_[written_]);
            ++written_;
            // Written as it comes, a chunk at a time: threads that stay ahead of the output
            // would otherwise keep this loop going, and the text in memory, to the end.
            if (pending_.size() >= output_chunk) flush();
            backlog_.fetch_sub(bytes);
        }
        if (last && !pending_.empty()) flush();
    }

  private:
    csv_stream& csv_;
    std::size_t batch_;
    std::vector<std::string> text_;
    std::vector<std::atomic<bool>> ready_;
    std::size_t written_ = 0;
    std::string pending_;
    std::atomic<std::size_t> backlog_{0};  // bytes handed over and not yet written

    void flush() {
        csv_.write(pending_);
        pending_.clear();
    }
};

// Points are taken in order, a batch at a time, and stored by position, so the result is that
// of one thread. The thread that runs it watches the others: it writes the CSV that is ready,
// tells the progress and asks whether to stop, and where the system starts no thread, it solves
// the points itself.
class parallel_sweep {
  public:
    parallel_sweep(network& first, const std::vector<std::filesystem::path>& plugins,
                   const sweep_run& run, const threads_wanted& wanted, outcome& o)
        : run_(run),
          wanted_(wanted),
          o_(o),
          first_(first),
          plugins_(plugins),
          batch_(sweep_batch(run.indices.size(), wanted.most)),
          first_failure_(run.indices.size()),
          workers_(wanted.most + 1),
          progress_(wanted.most + 1) {
        if (run.csv != nullptr) csv_.emplace(*run.csv, run.indices.size(), batch_);
    }

    void solve(const thread_budget& budget) {
        const std::size_t n = run_.indices.size();
        o_.points.resize(n);
        parallel_for work(
            budget, [this](std::size_t batch, unsigned w) { solve_batch(batch, w); },
            (n + batch_ - 1) / batch_, parallel_for::caller::watches);
        start_ = std::chrono::steady_clock::now();
        const unsigned now = wanted_.as_worth ? 1 : wanted_.most;
        while (work.threads() < now && start_thread(work)) {
        }
        if (work.threads() < now && !work.refused().empty()) fewer_threads(work, now);
        bool decided = false;  // how many threads, where that waits for the first points
        work.watch(std::chrono::milliseconds(1), [&] {
            try {
                if (wanted_.as_worth && !decided && done_.load() > 0) {
                    decided = true;
                    const unsigned most = worth();
                    while (work.threads() < most && start_thread(work)) {
                    }
                }
                if (csv_) csv_->write_ready(first_failure_, false);
                run_.progress(std::min(points_done(), n));
                run_.stop();
            } catch (...) {
                // The output failed, or the caller stopped the sweep: the threads stop at their
                // next point, and the error is said.
                first_failure_.store(0);
                throw;
            }
        });
        if (csv_) csv_->write_ready(first_failure_, true);
        run_.progress(std::min(done_.load(), n));
        o_.threads = std::max(1u, work.threads());
        take_failures();
    }

  private:
    // What a worker solves with: its network (the first worker's is the caller's), and what it
    // keeps from one point to the next.
    struct worker_state {
        std::unique_ptr<network> own;
        std::optional<point_solver> solver;
        solve_result scratch;
        std::vector<double> row;
        std::string rows;
        // Its first failure, the earliest (a worker's points come in order), whole; and every
        // failure, in order.
        std::size_t first_failed = std::size_t(-1);
        solve_result failed;
        std::vector<point_failure> failures;
    };
    // The points of its batch each worker has solved so far, on a line of its own: the progress
    // moves point by point, however long a batch takes, and no thread waits for another.
    struct alignas(64) worker_progress {
        std::atomic<std::size_t> points{0};
    };

    // On Windows the network is built here, so that the threads never call into the host's
    // DLLs: a thread that ends with per-thread state in a DLL can deadlock against the loader
    // there. Elsewhere each thread builds its own, while the others solve.
    bool start_thread(parallel_for& work) {
#ifdef _WIN32
        const unsigned next = work.threads() + 1;
        if (next > 1) workers_[next].own = std::make_unique<network>(run_.definition, plugins_);
#endif
        return work.start();
    }

    // The system started fewer threads than `asked`: the points are shared among those (or
    // solved on this one), with the same result.
    static void fewer_threads(const parallel_for& work, unsigned asked) {
        std::cerr << "refhost solve: warning: --jobs " << asked << ": the system started "
                  << (work.threads() == 0 ? std::string("no thread")
                                          : count(work.threads(), "thread") + " and no more")
                  << " (" << work.refused() << "); the sweep is solved on "
                  << (work.threads() == 0 ? "the one that runs it" : "those") << "\n";
    }

    unsigned worth() const {
        const std::size_t n = run_.indices.size();
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
        return threads_worth(n, std::min(done_.load(), n), seconds, wanted_);
    }

    // Workers 0 (this thread, where no other starts) and 1 (the first started) solve with the
    // first network; it is never both.
    worker_state& worker_of(unsigned w) {
        worker_state& t = workers_[w];
        if (!t.solver) {
            network* net = &first_;
            if (w > 1) {
                if (!t.own) t.own = std::make_unique<network>(run_.definition, plugins_);
                net = t.own.get();
            }
            t.solver.emplace(*net, run_.definition, o_.values);
            if (!o_.values.has_room()) t.row.resize(o_.values.width());
        }
        return t;
    }

    // Batch b's points, up to one that fails or any point after a failure elsewhere; their CSV
    // rows handed over.
    void solve_batch(std::size_t b, unsigned w) {
        try {
            const std::size_t n = run_.indices.size();
            const std::size_t from = b * batch_, to = std::min(n, from + batch_);
            // Where a point before it has failed, a worker builds no network for nothing.
            if (from < first_failure_.load()) solve_points(from, to, worker_of(w), w);
            if (csv_) csv_->hand_over(from, workers_[w].rows);
            done_.fetch_add(to - from);
            progress_[w].points.store(0, std::memory_order_relaxed);
            // Before its next batch; this thread is the one that writes.
            if (csv_ && w != 0) {
                csv_->wait_for_room([this, n] { return first_failure_.load() < n; });
            }
        } catch (...) {
            first_failure_.store(0);
            throw;
        }
    }

    void solve_points(std::size_t from, std::size_t to, worker_state& t, unsigned w) {
        const bool kept = o_.values.has_room();
        for (std::size_t k = from; k < to && k < first_failure_.load(); ++k) {
            point_result& p = o_.points[k];
            t.solver->solve(run_.indices[k], true, p, kept ? o_.values.row(k) : t.row.data(),
                            t.scratch);
            progress_[w].points.fetch_add(1, std::memory_order_relaxed);
            if (run_.csv != nullptr && p.converged) run_.csv->append_row(t.rows, p, o_);
            if (run_.csv != nullptr && !p.converged && run_.keep_going) {
                run_.csv->append_failed_row(t.rows, p, o_);
            }
            if (!kept) p.values = {};  // their row is the next point's
            if (!p.converged) {
                if (t.failures.empty()) {
                    t.first_failed = k;
                    t.failed = t.scratch;
                }
                t.failures.push_back({k, t.scratch.failure});
                if (run_.keep_going) continue;
                for (std::size_t f = first_failure_.load(); k < f;) {
                    if (first_failure_.compare_exchange_weak(f, k)) break;
                }
                return;
            }
        }
    }

    std::size_t points_done() const {
        std::size_t n = done_.load();
        for (const auto& p : progress_) n += p.points.load(std::memory_order_relaxed);
        return n;
    }

    // Every point up to the first that failed, and that one; with keep_going, every point. The
    // failures into the outcome, the first whole.
    void take_failures() {
        const std::size_t last = run_.keep_going ? run_.indices.size() : first_failure_.load() + 1;
        for (auto& t : workers_) {
            for (auto& f : t.failures) {
                if (f.point < last) o_.failures.push_back(std::move(f));
            }
        }
        std::sort(o_.failures.begin(), o_.failures.end(),
                  [](const point_failure& a, const point_failure& b) { return a.point < b.point; });
        if (o_.failures.empty()) return;
        o_.points.resize(std::min(o_.points.size(), last));
        for (auto& t : workers_) {
            if (t.first_failed == o_.failures.front().point) o_.full_result = std::move(t.failed);
        }
    }

    const sweep_run& run_;
    const threads_wanted wanted_;
    outcome& o_;
    network& first_;
    const std::vector<std::filesystem::path>& plugins_;
    std::size_t batch_;  // points taken at a time
    std::optional<csv_batches> csv_;
    std::chrono::steady_clock::time_point start_;
    // Each on a cache line of its own: every point reads first_failure_, and would otherwise
    // wait for the line that each batch's counting takes away from it.
    alignas(64) std::atomic<std::size_t> done_{0};
    alignas(64) std::atomic<std::size_t> first_failure_;
    std::vector<worker_state> workers_;
    std::vector<worker_progress> progress_;
};

}  // namespace

void solve_in_parallel(network& first, const std::vector<std::filesystem::path>& plugins,
                       const sweep_run& run, const thread_budget& budget,
                       const threads_wanted& wanted, outcome& o) {
    parallel_sweep(first, plugins, run, wanted, o).solve(budget);
}

}  // namespace refhost::tool
