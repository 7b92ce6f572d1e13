#include "refhost/tool/progress.h"

#ifdef _WIN32
#include <io.h>
#include <stdio.h>
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <string>

#include "refhost/tool/interruption.h"

namespace refhost::tool {
namespace {

bool stderr_is_terminal() {
#ifdef _WIN32
    return ::_isatty(::_fileno(stderr)) != 0;
#else
    return ::isatty(STDERR_FILENO) != 0;
#endif
}

using telling = std::function<void(std::size_t done, std::size_t total)>;

// Redrawn at most ten times a second and once at the end: a sweep's own threads never draw it.
// The rate is a moving one, so that a slow start (threads building their networks) does not
// make the first estimates hours long, and nothing is drawn before the first point is done.
// Where the caller tells the progress itself (`tell_`, a Python bar), it is told in place of
// the drawing, as often.
class progress_bar final : public progress_watcher {
  public:
    explicit progress_bar(telling tell = {}) : tell_(std::move(tell)) {}
    ~progress_bar() override { end(); }
    void update(std::size_t done, std::size_t total) override {
        // A sweep of one point has nothing to show between its start and its end, on a terminal.
        if (total < (tell_ ? 1 : 2)) return;
        // The clock is read every `look_every_` points, so that fast points (a microsecond
        // each) do not spend a tenth of their time on it: the stride doubles while less than a
        // millisecond passes between readings and halves once more than ten do.
        if (done < total && ++unlooked_ < look_every_) return;
        unlooked_ = 0;
        const auto now = std::chrono::steady_clock::now();
        if (now - looked_ < std::chrono::milliseconds(1)) {
            look_every_ = std::min<std::size_t>(look_every_ * 2, 4096);
        } else if (now - looked_ > std::chrono::milliseconds(10)) {
            look_every_ = std::max<std::size_t>(look_every_ / 2, 1);
        }
        looked_ = now;
        done = std::max(done, last_done_);
        if (done == 0 || (done == total && ended_)) return;
        if (done < total && drawn_ && now - last_ < std::chrono::milliseconds(100)) return;
        const double since = std::chrono::duration<double>(now - (drawn_ ? last_ : start_)).count();
        if (since > 0) {
            const double recent = static_cast<double>(done - last_done_) / since;
            rate_ = drawn_ ? 0.5 * rate_ + 0.5 * recent : recent;
        }
        last_ = now;
        last_done_ = done;
        drawn_ = true;
        ended_ = done == total;
        if (tell_) {
            tell_(done, total);
        } else {
            draw(done, total, now);
        }
    }
    void end() override {
        if (drawn_ && !tell_) std::cerr << "\n";
        drawn_ = false;
    }

  private:
    void draw(std::size_t done, std::size_t total, std::chrono::steady_clock::time_point now) {
        const double rate = rate_;
        const std::size_t width = 30, filled = done * width / total;
        char tail[96];
        // The first half second is mostly starting up: too early to say how long the rest takes.
        const bool settled = now - start_ >= std::chrono::milliseconds(500) || done == total;
        char left[32] = "estimating";
        if (settled && rate > 0) {
            std::snprintf(left, sizeof left, "%.0f s left",
                          static_cast<double>(total - done) / rate);
        }
        std::snprintf(tail, sizeof tail, "] %3zu%%  %zu/%zu  %.0f points/s  %s", done * 100 / total,
                      done, total, rate, left);
        std::cerr << "\r[" << std::string(filled, '#') << std::string(width - filled, ' ') << tail
                  << "   " << std::flush;
    }

    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    bool drawn_ = false, ended_ = false;
    std::chrono::steady_clock::time_point last_{};  // drawn
    std::size_t last_done_ = 0;                     // the points done then
    double rate_ = 0.0;                             // points a second, lately
    std::chrono::steady_clock::time_point looked_{};
    std::size_t look_every_ = 1, unlooked_ = 0;
    telling tell_;
};

}  // namespace

std::unique_ptr<progress_watcher> terminal_progress_bar() {
    if (!stderr_is_terminal()) return nullptr;
    return std::make_unique<progress_bar>();
}

std::unique_ptr<progress_watcher> paced_progress(telling tell) {
    return std::make_unique<progress_bar>(std::move(tell));
}

void progress_report::operator()(std::size_t done) {
    sweep_progress(done, total_);
    if (watcher_ != nullptr) watcher_->update(done, total_);
}

void stop_check::operator()() {
    if (!asked_) return;
    const auto now = std::chrono::steady_clock::now();
    if (now - last_ < std::chrono::milliseconds(20)) return;
    last_ = now;
    if (asked_()) throw sweep_stopped();
}

}  // namespace refhost::tool
