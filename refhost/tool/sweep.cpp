// A sweep's points solved, in order or on several threads, into the outcome and the CSV.
#ifdef _WIN32
#include <io.h>
#include <stdio.h>
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "refhost/host/message_text.h"
#include "refhost/tool/interruption.h"
#include "refhost/tool/memory.h"
#include "refhost/tool/output.h"
#include "refhost/tool/shard.h"
#include "refhost/tool/sweep.h"
#include "refhost/tool/writers.h"

namespace refhost::tool {
namespace {

bool stderr_is_terminal() {
#ifdef _WIN32
    return ::_isatty(::_fileno(stderr)) != 0;
#else
    return ::isatty(STDERR_FILENO) != 0;
#endif
}

// Percent, points a second and the time left, redrawn at most ten times a second and once at
// the end: a sweep's own threads never draw it. The rate is a moving one, so that a slow start
// (threads building their networks) does not make the first estimates hours long, and nothing
// is drawn before the first point is done.
// The caller's wish to stop the sweep (a Python interpreter's Ctrl-C), asked on the thread that
// runs it at most every 20 ms: where it is there, the sweep ends with sweep_stopped.
class stop_check {
  public:
    explicit stop_check(const std::function<bool()>& asked) : asked_(asked) {}
    void operator()() {
        if (!asked_) return;
        const auto now = std::chrono::steady_clock::now();
        if (now - last_ < std::chrono::milliseconds(20)) return;
        last_ = now;
        if (asked_()) throw sweep_stopped();
    }

  private:
    const std::function<bool()>& asked_;
    std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

// Where the caller tells the progress itself (a Python bar), it is told in place of the drawing,
// as often and on the same thread.
class progress_bar {
  public:
    progress_bar(bool shown, std::size_t total, const progress_report& report)
        : shown_(report ? total > 0 : shown && total > 1),
          total_(total),
          start_(std::chrono::steady_clock::now()),
          report_(report) {}
    ~progress_bar() {
        if (drawn_ && !report_) std::cerr << "\n";
    }
    void update(std::size_t done) {
        sweep_progress(done, total_);
        if (!shown_) return;
        // The clock is read every `look_every_` points, so that fast points (a microsecond
        // each) do not spend a tenth of their time on it: the stride doubles while less than a
        // millisecond passes between readings and halves once more than ten do.
        if (done < total_ && ++unlooked_ < look_every_) return;
        unlooked_ = 0;
        const auto now = std::chrono::steady_clock::now();
        if (now - looked_ < std::chrono::milliseconds(1)) {
            look_every_ = std::min<std::size_t>(look_every_ * 2, 4096);
        } else if (now - looked_ > std::chrono::milliseconds(10)) {
            look_every_ = std::max<std::size_t>(look_every_ / 2, 1);
        }
        looked_ = now;
        // Counted from several threads' counters, a count may read a point behind the last.
        done = std::max(done, last_done_);
        if (done == 0 || (done == total_ && ended_)) return;
        if (done < total_ && drawn_ && now - last_ < std::chrono::milliseconds(100)) return;
        const double since = std::chrono::duration<double>(now - (drawn_ ? last_ : start_)).count();
        if (since > 0) {
            const double recent = static_cast<double>(done - last_done_) / since;
            rate_ = drawn_ ? 0.5 * rate_ + 0.5 * recent : recent;
        }
        last_ = now;
        last_done_ = done;
        drawn_ = true;
        ended_ = done == total_;
        if (report_) {
            report_(done, total_);
            return;
        }
        const double rate = rate_;
        const std::size_t width = 30, filled = done * width / total_;
        char tail[96];
        // The first half second is mostly starting up: too early to say how long the rest takes.
        const bool settled = now - start_ >= std::chrono::milliseconds(500) || done == total_;
        char left[32] = "estimating";
        if (settled && rate > 0) {
            std::snprintf(left, sizeof left, "%.0f s left",
                          static_cast<double>(total_ - done) / rate);
        }
        std::snprintf(tail, sizeof tail, "] %3zu%%  %zu/%zu  %.0f points/s  %s",
                      done * 100 / total_, done, total_, rate, left);
        std::cerr << "\r[" << std::string(filled, '#') << std::string(width - filled, ' ') << tail
                  << "   " << std::flush;
    }

  private:
    bool shown_;
    std::size_t total_;
    std::chrono::steady_clock::time_point start_;
    bool drawn_ = false, ended_ = false;
    std::chrono::steady_clock::time_point last_{};  // drawn
    std::size_t last_done_ = 0;                     // the points done then
    double rate_ = 0.0;                             // points a second, lately
    std::chrono::steady_clock::time_point looked_{};
    std::size_t look_every_ = 1, unlooked_ = 0;
    const progress_report& report_;
};

// Sets a point's time and swept values, solves it and keeps its values.
class point_solver {
  public:
    point_solver(network& net, const network_spec& definition)
        : net_(net), definition_(definition) {
        for (const auto& [name, values] : definition.sweep->values) {
            std::string why;
            const auto setting = net.find_setting(name, why);
            if (!setting) throw input_error(why);
            targets_.emplace_back(*setting, &values);
            set_.emplace_back();
        }
    }
    // Point k into `p`, its values into `values`, the whole result into `result`, which keeps
    // its storage from one point to the next, so that a point that converges allocates nothing.
    void solve(std::size_t k, bool from_file_start, sweep_point& p, double* values,
               solve_result& result) {
        if (from_file_start) net_.restart();
        const double time = definition_.sweep->times[k];
        net_.set_time(time);
        for (std::size_t t = 0; t < targets_.size(); ++t) {
            const auto& [setting, swept] = targets_[t];
            const double x = (*swept)[k];
            // A parameter's record is made again only where its value changes: a grid's slower
            // keys, and a table's columns that stay the same, keep theirs from point to point.
            if (setting.parameter && set_[t] == std::bit_cast<std::uint64_t>(x)) continue;
            net_.set(setting, x);
            set_[t] = std::bit_cast<std::uint64_t>(x);
        }
        net_.solve(definition_.solver, result);
        p.time = time;
        p.index = k;
        p.converged = result.converged;
        p.iterations = result.iterations;
        p.residual_norm = result.residual_norm;
        const auto& variables = net_.variables();
        for (std::size_t i = 0; i < variables.size(); ++i) values[i] = variables[i].value;
        p.values = {values, variables.size()};
    }

  private:
    network& net_;
    const network_spec& definition_;
    std::vector<std::pair<network::setting, const std::vector<double>*>> targets_;
    std::vector<std::optional<std::uint64_t>> set_;  // the bits each was set to last
};

// The points a run solves, in order: all of them, or every N-th from the K-th of --shard K/N.
std::vector<std::size_t> points_to_solve(const sweep_spec& sweep, const solve_arguments& args) {
    std::vector<std::size_t> indices;
    const std::size_t n = sweep.times.size();
    // The step is taken only where it stays within the points: N may be as large as a count
    // can be, and k + N would wrap around.
    for (std::size_t k = args.shard_index; k < n; k += args.shard_count) {
        indices.push_back(k);
        if (n - k <= args.shard_count) break;
    }
    return indices;
}

// A sweep's CSV, written as its points are solved (output_chunk at a time): where it goes, and
// the variables that are its columns.
struct csv_rows {
    output_file& out;
    std::vector<std::size_t> columns;
    const outcome& of;  // what the rows are of
    byte_digest digest{};

    void write(std::string_view text) {
        digest.add(text);
        out.write(text);
    }
};

// Solves indices in order, each point from the one before it (from the file's start values
// after a point that failed), up to the first that fails, or with `keep_going` all of them;
// with `csv`, the rows of the points are written to it as they are solved.
std::vector<sweep_point> solve_in_order(network& net, const network_spec& definition,
                                        const std::vector<std::size_t>& indices, bool from_file,
                                        bool keep_going, value_rows& values, progress_bar& bar,
                                        stop_check& stop, csv_rows* csv, outcome& o) {
    point_solver solver(net, definition);
    std::vector<sweep_point> points;
    points.reserve(indices.size());
    std::vector<double> row(values.kept() ? 0 : net.variables().size());
    std::string rows;
    solve_result result;
    for (std::size_t k = 0; k < indices.size(); ++k) {
        sweep_point& p = points.emplace_back();
        const bool after_failure = !o.failures.empty() && o.failures.back().point + 1 == k;
        solver.solve(indices[k], from_file || after_failure, p,
                     values.kept() ? values.row(k) : row.data(), result);
        bar.update(k + 1);
        stop();
        if (csv != nullptr && p.converged) append_csv_row(rows, p, csv->columns, o);
        if (csv != nullptr && !p.converged && keep_going) {
            append_failed_row(rows, p, csv->columns, o);
        }
        if (!values.kept()) p.values = {};  // their row is the next point's
        if (!p.converged) {
            if (o.failures.empty()) o.failed = result;
            o.failures.push_back({k, result.failure});
            if (!keep_going) break;
        }
        if (rows.size() >= output_chunk) {
            csv->write(rows);
            rows.clear();
        }
    }
    if (csv != nullptr && !rows.empty()) csv->write(rows);
    return points;
}

// A parallel sweep takes its points a few at a time, so that the threads seldom meet at the
// counter: sixteen, or fewer where there are few points for each thread. A sweep of thirty
// points of a large network on fourteen threads, sixteen at a time, was two batches, and so
// solved on two threads.
std::size_t sweep_batch(std::size_t points, unsigned jobs) {
    return std::clamp<std::size_t>(points / (std::size_t{8} * jobs), 1, 16);
}

// A sweep's CSV written while its points are still being solved. Each batch's rows are put into
// text by the thread that solved it and handed over whole (the text of the next batch, which
// another thread is making, would otherwise lie beside it); the thread that waits for the
// others writes the batches in order, each once it and every batch before it are done: then no
// point before it is left to fail, and a failure within it has cut its rows short. A batch's
// text goes once it is written, and the text handed over and not yet written is bounded: where
// the output is slower than the threads, they wait for it before they take more points.
class csv_batches {
  public:
    // The text handed over and not yet written, at most, before a thread waits to take more:
    // counted in the memory a sweep's threads are fitted into.
    static constexpr std::size_t backlog_bound = 16 * output_chunk;

    csv_batches(csv_rows& csv, std::size_t points, std::size_t batch)
        : csv_(csv), batch_(batch), text_((points + batch - 1) / batch), ready_(text_.size()) {}

    const std::vector<std::size_t>& columns() const { return csv_.columns; }
    const outcome& of() const { return csv_.of; }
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
        while (backlog_.load() > backlog_bound && !stop()) {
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
    csv_rows& csv_;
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

// Independent points on several threads, each with a network of its own. Points are taken in
// order, a batch at a time, and stored by position, so the result is that of one thread: every
// point before the first that fails, and that one. With `csv`, the rows of the points before the
// first failure are written to it as they are solved.
class parallel_sweep {
  public:
    parallel_sweep(const network_spec& definition, const std::vector<std::size_t>& indices,
                   std::size_t batch, bool keep_going, value_rows& values, csv_batches* csv)
        : definition_(definition),
          indices_(indices),
          batch_(batch),
          keep_going_(keep_going),
          values_(values),
          csv_(csv),
          solved_(indices.size()),
          first_failure_(indices.size()) {}

    // How threads are started: all at once, or as the points solved so far show there is work
    // enough for another one to make up for the network it must build first.
    struct threads_wanted {
        unsigned most = 1;
        bool as_worth = false;
        double build_seconds = 0.0;  // what the first network took to build
    };

    // The points solved on up to `wanted.most` threads, the first with `first`; the whole
    // result of the point that failed goes into `failed`.
    std::vector<sweep_point> run(network& first, const std::vector<std::filesystem::path>& plugins,
                                 const threads_wanted& wanted, progress_bar& bar, stop_check& stop,
                                 outcome& o) {
        width_ = first.variables().size();  // before the network is one thread's to solve with
        first_ = &first;
        plugins_ = &plugins;
        errors_.assign(wanted.most, nullptr);
        failures_.assign(wanted.most, {indices_.size(), {}});
        failed_points_.assign(wanted.most, {});
        progress_ = std::vector<thread_progress>(wanted.most);
        own_.resize(wanted.most);
        threads_.reserve(wanted.most);
        start_ = std::chrono::steady_clock::now();
        const unsigned now = wanted.as_worth ? 1 : wanted.most;
        for (unsigned job = 0; job < now; ++job) {
            if (!start_thread(job)) {
                fewer_threads(now);
                break;
            }
        }
        try {
            wait_and_write(bar, stop, wanted);
        } catch (...) {
            // The output failed, or the caller stopped the sweep: the threads stop at their next
            // point, and the error is said.
            first_failure_.store(0);
            for (auto& t : threads_) t.join();
            throw;
        }
        for (auto& t : threads_) t.join();
        for (const auto& e : errors_) {
            if (e) std::rethrow_exception(e);
        }
        bar.update(std::min(done_.load(), indices_.size()));
        return result(o);
    }

    // The threads it started.
    unsigned started() const { return static_cast<unsigned>(threads_.size()); }

  private:
    // Starts the thread of `job`, which solves with a network of its own (the first with the
    // first network); false, with the reason kept, where the system will not start it. On
    // Windows the network is built here, so that the threads never call into the host's DLLs: a
    // thread that ends with per-thread state in a DLL can deadlock against the loader there.
    // Elsewhere each thread builds its own, while the others solve.
    bool start_thread(unsigned job) {
        const auto build = [this, job] {
            own_[job] = std::make_unique<network>(definition_, *plugins_);
        };
#ifdef _WIN32
        if (job > 0) build();
#endif
        {
            const std::lock_guard<std::mutex> hold(mutex_);
            ++running_;
        }
        try {
            threads_.emplace_back([this, job, build] {
                run_thread(job, [&]() -> network& {
#ifndef _WIN32
                    if (job > 0) build();
#endif
                    return job > 0 ? *own_[job] : *first_;
                });
            });
        } catch (const std::system_error& e) {
            const std::lock_guard<std::mutex> hold(mutex_);
            --running_;
            refused_ = e.code().message();
            return false;
        }
        return true;
    }

    // The system started fewer threads than the `asked` for: the points are shared among those,
    // with the same result, or none could start.
    void fewer_threads(unsigned asked) {
        if (threads_.empty()) {
            throw error("cannot start a thread for the sweep (" + refused_ + ")",
                        exit_status::out_of_memory);
        }
        std::cerr << "refhost solve: warning: --jobs " << asked << ": the system started "
                  << threads_.size() << " threads and no more (" << refused_
                  << "); the sweep is solved on those\n";
    }

    // How many threads the points are work for, told once the first have been solved: a
    // thread's share of the points left, at the pace so far, is to be at least twice what
    // building its network takes (several networks built at once take longer than one). A sweep
    // of a few points of a large network is solved on a thread or two, not on every core, each
    // building a network it has no points left for; a long sweep of a small one, on every core.
    unsigned threads_worth(const threads_wanted& wanted) const {
        const std::size_t n = indices_.size(), done = std::min(done_.load(), n);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
        const double left = static_cast<double>(n - done) * seconds / static_cast<double>(done);
        const double threads = left / (2.0 * std::max(wanted.build_seconds, 1e-6));
        return static_cast<unsigned>(std::clamp(threads, 1.0, static_cast<double>(wanted.most)));
    }

    // One thread: its network from `network_of`, then batches of points until none is left or
    // one has failed. Where the threads before it have taken every point (a few points of a
    // large network), or one has failed, it builds no network for nothing.
    template <class F>
    void run_thread(unsigned job, F&& network_of) {
        try {
            if (next_.load() < first_failure_.load()) solve_batches(job, network_of());
        } catch (...) {
            errors_[job] = std::current_exception();
            first_failure_.store(0);
        }
        {
            const std::lock_guard<std::mutex> hold(mutex_);
            --running_;
        }
        ended_.notify_one();
    }

    void solve_batches(unsigned job, network& net) {
        point_solver solver(net, definition_);
        solve_result scratch;
        std::vector<double> row(values_.kept() ? 0 : width_);
        std::string rows;
        const std::size_t n = indices_.size();
        const auto stopped = [this] { return first_failure_.load() < indices_.size(); };
        for (std::size_t from;;) {
            if (csv_ != nullptr) csv_->wait_for_room(stopped);
            if ((from = next_.fetch_add(batch_)) >= n) break;
            const std::size_t to = std::min(n, from + batch_);
            solve_batch(job, solver, from, to, scratch, row, rows);
            if (csv_ != nullptr) csv_->hand_over(from, rows);
            done_.fetch_add(to - from);
            progress_[job].points.store(0, std::memory_order_relaxed);
        }
    }

    // Points [from, to), up to one that fails or any point after a failure elsewhere; their
    // CSV rows into `rows`.
    void solve_batch(unsigned job, point_solver& solver, std::size_t from, std::size_t to,
                     solve_result& scratch, std::vector<double>& row, std::string& rows) {
        for (std::size_t k = from; k < to && k < first_failure_.load(); ++k) {
            sweep_point& p = solved_[k];
            solver.solve(indices_[k], true, p, values_.kept() ? values_.row(k) : row.data(),
                         scratch);
            progress_[job].points.fetch_add(1, std::memory_order_relaxed);
            if (csv_ != nullptr && p.converged) {
                append_csv_row(rows, p, csv_->columns(), csv_->of());
            }
            if (csv_ != nullptr && !p.converged && keep_going_) {
                append_failed_row(rows, p, csv_->columns(), csv_->of());
            }
            if (!values_.kept()) p.values = {};  // their row is the next point's
            if (!p.converged) {
                // A thread's points come in order: its first failure is its earliest.
                if (failures_[job].first == indices_.size()) failures_[job] = {k, scratch};
                failed_points_[job].push_back({k, scratch.failure});
                if (keep_going_) continue;
                for (std::size_t f = first_failure_.load(); k < f;) {
                    if (first_failure_.compare_exchange_weak(f, k)) break;
                }
                return;
            }
        }
    }

    // Until the threads are done: the CSV that is ready, and the progress bar. Woken by every
    // batch, this thread would cost each batch a system call and keep a core busy waking;
    // looking every millisecond, it writes in chunks all the same and falls behind by a
    // millisecond's rows at most. The last thread to end wakes it at once.
    void wait_and_write(progress_bar& bar, stop_check& stop, const threads_wanted& wanted) {
        const auto look = std::chrono::milliseconds(1);
        bool decided = false;  // how many threads, where that waits for the first points
        for (;;) {
            {
                std::unique_lock<std::mutex> hold(mutex_);
                if (ended_.wait_for(hold, look, [&] { return running_ == 0; })) break;
            }
            if (wanted.as_worth && !decided && done_.load() > 0) {
                decided = true;
                for (unsigned job = 1, most = threads_worth(wanted); job < most; ++job) {
                    if (!start_thread(job)) break;
                }
            }
            if (csv_ != nullptr) csv_->write_ready(first_failure_, false);
            bar.update(std::min(points_done(), indices_.size()));
            stop();
        }
        if (csv_ != nullptr) csv_->write_ready(first_failure_, true);
    }

    // Every point up to the first that failed, and that one, where they were solved; with
    // keep_going, every point. The failures into `o`, the first whole.
    std::vector<sweep_point> result(outcome& o) {
        const std::size_t last = keep_going_ ? indices_.size() : first_failure_.load() + 1;
        for (auto& points : failed_points_) {
            for (auto& f : points) {
                if (f.point < last) o.failures.push_back(std::move(f));
            }
        }
        std::sort(o.failures.begin(), o.failures.end(),
                  [](const point_failure& a, const point_failure& b) { return a.point < b.point; });
        if (!o.failures.empty()) {
            solved_.resize(std::min(solved_.size(), last));
            for (auto& [k, whole] : failures_) {
                if (k == o.failures.front().point) o.failed = std::move(whole);
            }
        }
        return std::move(solved_);
    }

    const network_spec& definition_;
    const std::vector<std::size_t>& indices_;
    std::size_t batch_;  // points taken at a time
    bool keep_going_;    // past a point that fails
    value_rows& values_;
    csv_batches* csv_;
    std::vector<sweep_point> solved_;
    std::size_t width_ = 0;
    // Each on a cache line of its own: every point reads first_failure_, and would otherwise
    // wait for the line that each batch's counting takes away from it.
    alignas(64) std::atomic<std::size_t> next_{0};
    alignas(64) std::atomic<std::size_t> done_{0};
    alignas(64) std::atomic<std::size_t> first_failure_;
    // The threads still running, under mutex_.
    alignas(64) std::mutex mutex_;
    std::condition_variable ended_;
    unsigned running_ = 0;
    std::vector<std::exception_ptr> errors_;
    // A thread fails at one point at most: every point it takes after that comes later.
    std::vector<std::pair<std::size_t, solve_result>> failures_;
    std::vector<std::vector<point_failure>> failed_points_;  // each thread's, in order
    // The points of its batch each thread has solved so far, on a line of its own: the bar
    // moves point by point, however long a batch takes, and no thread waits for another.
    struct alignas(64) thread_progress {
        std::atomic<std::size_t> points{0};
    };
    std::vector<thread_progress> progress_;
    std::size_t points_done() const {
        std::size_t n = done_.load();
        for (const auto& p : progress_) n += p.points.load(std::memory_order_relaxed);
        return n;
    }
    network* first_ = nullptr;
    const std::vector<std::filesystem::path>* plugins_ = nullptr;
    // Each thread's network, freed once every thread is done; the first thread's is first_.
    std::vector<std::unique_ptr<network>> own_;
    std::vector<std::thread> threads_;
    std::chrono::steady_clock::time_point start_;
    std::string refused_;  // why the system would not start a thread
};

// The threads a sweep of `points` is solved on: as many as --jobs asks for, or by default the
// cores it may use, but no more than memory holds networks for, since every thread but the first
// builds one of its own (of `network` bytes, what the first one took). The output is the same
// either way.
unsigned sweep_threads(const thread_budget& budget, std::size_t points, std::size_t network,
                       std::size_t besides) {
    if (points < 2) return 1;
    const auto jobs = static_cast<unsigned>(std::min<std::size_t>(budget.threads(), points));
    if (budget.given() || jobs == 1) return jobs;
    const network_room room = networks_that_fit(network, besides);
    if (room.networks >= jobs - 1) return jobs;
    const auto fit = static_cast<unsigned>(room.networks + 1);
    const std::string more =
        room.networks == 0 ? "no more" : std::to_string(room.networks) + " more";
    std::cerr << "refhost solve: warning: a network takes " << byte_size(network)
              << (room.by_address_space
                      ? ", and a thread with its stack " + byte_size(room.each) +
                            " of address space; what ulimit -v leaves holds " + more
                      : "; half the memory free holds " + more)
              << ": the sweep has at most " << count(fit, "thread") << ", not " << jobs
              << " (--jobs sets how many)\n";
    return fit;
}

// The settings a sweep's rows show beside the variables: the parameters it sets, and the time of
// a sweep by point that sets it.
void describe_settings(const network& net, const sweep_spec& sweep, outcome& o) {
    o.by_point = sweep.by_point;
    o.settings.clear();
    if (sweep.by_point && sweep.time_swept) o.settings.emplace_back("time", &sweep.times);
    for (const auto& [name, values] : sweep.values) {
        std::string why;
        const auto s = net.find_setting(name, why);
        if (s && s->parameter) o.settings.emplace_back(name, &values);
    }
}

// What point k of a sweep by point sets, for a message: "heater.Pnp = 50000, pump.S = 2".
std::string point_settings(const sweep_spec& sweep, std::size_t k) {
    std::string text = sweep.time_swept ? "time = " + shortest(sweep.times[k]) : "";
    for (const auto& [name, values] : sweep.values) {
        if (!text.empty()) text += ", ";
        text += printable(name) + " = " + shortest(values[k]);
    }
    return text;
}

// Why a sweep failed: where its first failure was, and what was kept.
std::string failure_message(const sweep_spec& sweep, const std::vector<std::size_t>& indices,
                            bool keep_going, const outcome& o) {
    const std::size_t k = indices[o.failures.front().point];
    const std::string at =
        sweep.by_point ? "at point " + std::to_string(k + 1) + " of " +
                             std::to_string(sweep.times.size()) + " (" + point_settings(sweep, k)
                       : "at time " + shortest(sweep.times[k]) + " (point " +
                             std::to_string(k + 1) + " of " + std::to_string(sweep.times.size());
    if (keep_going) {
        return count(o.failures.size(), "point") + " of " + std::to_string(o.points.size()) +
               " failed, the first " + at + "): " + o.failed.failure;
    }
    const std::size_t before = o.points.size() - 1;
    return "the solve failed " + at + "; the " + count(before, "point") +
           (before == 1 ? " before it is" : " before it are") + " kept): " + o.failed.failure;
}

// The points that are the CSV's rows, from the sweep rather than from what was written: each
// one's key (its time, or of a sweep by point its number), and whether it failed (with
// --keep-going, a row of its key alone; without, the point that failed is no row). A row
// without cells tells nothing by them.
std::string row_points(const sweep_spec& sweep, const std::vector<std::size_t>& indices,
                       bool keep_going, bool has_cells, const outcome& o) {
    byte_digest rows;
    std::size_t next_failure = 0;
    for (std::size_t k = 0; k < o.points.size(); ++k) {
        const bool failed = next_failure < o.failures.size() && o.failures[next_failure].point == k;
        if (failed) ++next_failure;
        const double key =
            sweep.by_point ? static_cast<double>(indices[k] + 1) : sweep.times[indices[k]];
        if (!failed || keep_going) rows.add_row(key, failed && has_cells);
    }
    return rows.hex();
}

}  // namespace

void run_sweep(network& net, const network_spec& definition,
               const std::vector<std::filesystem::path>& plugin_path, const solve_arguments& args,
               const thread_budget& budget, const std::string& csv_target, const network_cost& cost,
               outcome& o, const csv_commit& commit) {
    const sweep_spec& sweep = *definition.sweep;
    const auto indices = points_to_solve(sweep, args);
    progress_bar bar(stderr_is_terminal(), indices.size(), args.progress);
    stop_check stop(args.stop_requested);
    const bool from_file = sweep.start == sweep_start::file;
    const bool streamed = !csv_target.empty();
    // Beside the networks, memory holds a CSV's backlog.
    const std::size_t besides = streamed ? csv_batches::backlog_bound : 0;
    const unsigned jobs =
        from_file ? sweep_threads(budget, indices.size(), cost.bytes, besides) : 1;
    o.assigned = indices.size();
    describe_settings(net, sweep, o);
    if (!streamed || args.json || !args.plot.empty()) {
        o.values = value_rows(indices.size(), net.variables().size());
    }
    std::optional<output_file> out;
    std::optional<csv_rows> csv;
    if (streamed) {
        out.emplace(csv_target);
        csv.emplace(csv_rows{*out, csv_columns(o), o});
        csv->write(sweep_csv_head(o, csv->columns));
    }
    if (from_file && jobs > 1) {
        std::optional<csv_batches> batches;
        const std::size_t batch = sweep_batch(indices.size(), jobs);
        if (csv) batches.emplace(*csv, indices.size(), batch);
        parallel_sweep points(definition, indices, batch, args.keep_going, o.values,
                              batches ? &*batches : nullptr);
        // Threads as asked for; by default, as many as the points are work for.
        const parallel_sweep::threads_wanted wanted{jobs, !budget.given(), cost.seconds};
        o.points = points.run(net, plugin_path, wanted, bar, stop, o);
        o.threads = points.started();
    } else {
        o.points = solve_in_order(net, definition, indices, from_file, args.keep_going, o.values,
                                  bar, stop, csv ? &*csv : nullptr, o);
    }
    if (!o.failures.empty()) o.message = failure_message(sweep, indices, args.keep_going, o);
    if (out && commit) {
        commit(*out, {csv->digest.hex(),
                      row_points(sweep, indices, args.keep_going, !csv->columns.empty(), o)});
    } else if (out) {
        out->commit();
    }
}

}  // namespace refhost::tool
