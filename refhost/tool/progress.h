// What watches a sweep as it runs, on the thread that runs it: how far it is (the terminal's bar,
// or a caller's own watcher), and whether its caller wants it stopped.
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>

namespace refhost::tool {

// Told how far a sweep is: `done` of its `total` points, after a point or a few (counted from
// several threads, a count may be a point or two behind the last), and then that it has ended,
// all of it done or not.
class progress_watcher {
  public:
    virtual ~progress_watcher() = default;
    virtual void update(std::size_t done, std::size_t total) = 0;
    virtual void end() {}
};

// Percent, points a second and the time left, on standard error: what a terminal shows of a
// sweep. None where standard error is no terminal.
std::unique_ptr<progress_watcher> terminal_progress_bar();
// What tells `tell` (done, total) as often as the terminal's bar is drawn: at most ten times a
// second and once at the end, nothing before the first point is done (a caller's own bar).
std::unique_ptr<progress_watcher> paced_progress(
    std::function<void(std::size_t done, std::size_t total)> tell);

// How far a sweep is, said as it goes to the count a signal's message gives (sweep_progress)
// and to the watcher, where there is one, which is told that it ended once this goes.
class progress_report {
  public:
    progress_report(progress_watcher* watcher, std::size_t total)
        : watcher_(watcher), total_(total) {}
    ~progress_report() {
        if (watcher_ != nullptr) watcher_->end();
    }
    progress_report(const progress_report&) = delete;
    progress_report& operator=(const progress_report&) = delete;
    void operator()(std::size_t done);

  private:
    progress_watcher* watcher_;
    std::size_t total_;
};

// What ends a sweep that the caller's solve_arguments::stop_requested asked to stop.
struct sweep_stopped : std::exception {
    const char* what() const noexcept override { return "the sweep was stopped"; }
};

// The caller's wish to stop the sweep (a Python interpreter's Ctrl-C), asked on the thread that
// runs it at most every 20 ms: where it is there, the sweep ends with sweep_stopped.
class stop_check {
  public:
    explicit stop_check(const std::function<bool()>& asked) : asked_(asked) {}
    void operator()();

  private:
    const std::function<bool()>& asked_;
    std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

}  // namespace refhost::tool
