/*
 * Draws a one-line progress meter from a background thread while the working threads only store
 * numbers into atomics. A phase publishes its name, total, unit and start time; the thread wakes
 * about every tenth of a second, formats a snapshot of them and writes it to the descriptor.
 * Writes of the line and of guarded diagnostics share one mutex, so a message goes out only after
 * the line is erased. start() must succeed before phases are drawn, and stop() joins the thread
 * before it tears down the wrapper stream.
 */
#include "base/progress.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <streambuf>
#include <system_error>
#include <thread>

namespace relmat::progress {

namespace detail {

struct State {
  std::atomic<bool> on{false};
  // Only the pointer is kept and the drawing thread reads it later, so the characters must outlive
  // the phase. Null means no phase is running.
  std::atomic<const char*> name{nullptr};
  std::atomic<std::uint64_t> done{0}, total{0};
  std::atomic<int> unit{0};
  // Zero selects the counted form, a positive value is the expected seconds, and a negative one is
  // a timed phase without an estimate.
  std::atomic<double> estimate{0.0};
  std::atomic<std::int64_t> start_ns{0};

  int fd = -1;
  std::mutex io;       // every write to fd; `shown` with it
  bool shown = false;  // a progress line is on the screen
  std::mutex wake;
  std::condition_variable cv;
  // Guarded by `wake` once the drawing thread runs.
  bool stopping = false;
  // Must be joined through stop() before the static State is destroyed at exit: destroying a
  // joinable std::thread terminates the process.
  std::thread drawer;
  std::unique_ptr<std::streambuf> guard_buf;
  // Holds a raw pointer to guard_buf, so it has to be destroyed first; declaring it after the
  // buffer gives that order too.
  std::unique_ptr<std::ostream> guard_stream;
};

State& state() {
  static State s;
  return s;
}
bool on() { return state().on.load(std::memory_order_relaxed); }
void set_done(std::uint64_t done) { state().done.store(done, std::memory_order_relaxed); }
void add_done(std::uint64_t n) { state().done.fetch_add(n, std::memory_order_relaxed); }

namespace {
std::atomic<void (*)(const char*)> g_phase_hook{nullptr};
std::atomic<bool> g_fail_thread_start{false};
}  // namespace

void set_phase_hook_for_tests(void (*hook)(const char* name)) { g_phase_hook.store(hook); }
void fail_thread_start_for_tests(bool fail) { g_fail_thread_start.store(fail); }

}  // namespace detail

namespace {

using detail::State;
using detail::state;

// The steady clock keeps elapsed times right when the wall clock is changed.
std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A phase is drawn only once it has run this long: short phases do not flicker.
constexpr double kShowAfter = 0.3;
constexpr auto kTick = std::chrono::milliseconds(100);

// write() may take only part of the text, so the loop goes on from where it stopped.
void write_fd(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w <= 0) return;  // cosmetic output: a failure drops the line
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

constexpr char kClear[] = "\r\033[K";

// With `io` held.
void clear_locked(State& s) {
  if (!s.shown) return;
  write_fd(s.fd, kClear, sizeof kClear - 1);
  s.shown = false;
}

std::string duration(double s) {
  // The negated test also catches NaN. Beyond 100 hours the figure is replaced by "?". Otherwise
  // 75 s gives "1:15" and 3725 s gives "1:02:05".
  if (!(s >= 0.0) || s > 360000.0) return "?";
  const long t = std::lround(s);
  char b[32];
  if (t >= 3600) {
    std::snprintf(b, sizeof b, "%ld:%02ld:%02ld", t / 3600, t / 60 % 60, t % 60);
  } else {
    std::snprintf(b, sizeof b, "%ld:%02ld", t / 60, t % 60);
  }
  return b;
}

const char* unit_name(Unit u) {
  switch (u) {
    case Unit::kBytes:
      return "MB";
    case Unit::kLoci:
      return "loci";
    case Unit::kRecords:
      return "records";
    case Unit::kRows:
      return "rows";
  }
  return "";
}

std::string amount(std::uint64_t v, Unit u) {
  char b[32];
  if (u == Unit::kBytes) {
    std::snprintf(b, sizeof b, "%.1f", static_cast<double>(v) / 1e6);
  } else {
    std::snprintf(b, sizeof b, "%llu", static_cast<unsigned long long>(v));
  }
  return b;
}

void draw(State& s) {
  // Under the lock: finish() clears after the phase name is dropped, so no stale line stays.
  std::lock_guard<std::mutex> lock(s.io);
  const char* name = s.name.load(std::memory_order_acquire);
  if (!name) {
    clear_locked(s);
    return;
  }
  const double elapsed =
      static_cast<double>(now_ns() - s.start_ns.load(std::memory_order_relaxed)) * 1e-9;
  // When a phase follows another without finish(), the old line stays on screen until the new
  // phase reaches this age.
  if (elapsed < kShowAfter) return;
  std::string line = format_line(name, s.done.load(std::memory_order_relaxed),
                                 s.total.load(std::memory_order_relaxed),
                                 static_cast<Unit>(s.unit.load(std::memory_order_relaxed)), elapsed,
                                 s.estimate.load(std::memory_order_relaxed));
  winsize ws{};
  // With 80 columns a 95-character line is cut to 79. If the width cannot be read, the line is
  // left whole.
  if (::ioctl(s.fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 1 && line.size() >= ws.ws_col) {
    line.resize(ws.ws_col - 1u);  // a wrapped line could not be rewritten in place
  }
  // The new text overwrites the old and only the leftover tail is erased, so the line is not
  // blanked between draws.
  const std::string text = "\r" + line + "\033[K";
  write_fd(s.fd, text.data(), text.size());
  s.shown = true;
}

void drawer_loop(State& s) {
  std::unique_lock<std::mutex> lock(s.wake);
  while (!s.stopping) {
    // A spurious wakeup does no harm: it only draws early.
    s.cv.wait_for(lock, kTick);
    if (s.stopping) break;
    // Drawing without `wake` lets stop() set its flag during a slow terminal write, and the two
    // mutexes are never held together here.
    lock.unlock();
    draw(s);
    lock.lock();
  }
}

// Passes whole lines to `to`, each after the progress line is cleared.
class GuardBuf : public std::streambuf {
 public:
  // Only a reference is kept, so the target stream must live until stop() destroys this buffer.
  explicit GuardBuf(std::ostream& to) : to_(to) {}
  ~GuardBuf() override { sync(); }

 protected:
  // No put area is ever set, so each single character put into the stream arrives here.
  int_type overflow(int_type c) override {
    if (c == traits_type::eof()) return traits_type::not_eof(c);
    pending_ += static_cast<char>(c);
    if (c == '\n') pass();
    return c;
  }
  std::streamsize xsputn(const char* p, std::streamsize n) override {
    pending_.append(p, static_cast<std::size_t>(n));
    if (pending_.find('\n') != std::string::npos) pass();
    return n;
  }
  // An explicit flush passes on an unfinished line as well.
  int sync() override {
    if (!pending_.empty()) pass(true);
    return 0;
  }

 private:
  void pass(bool all = false) {
    // For pending "ab\ncd" rfind gives 2, so 3 characters go out and "cd" waits for its newline.
    const std::size_t end = all ? pending_.size() : pending_.rfind('\n') + 1;
    State& s = state();
    std::lock_guard<std::mutex> lock(s.io);
    clear_locked(s);
    to_.write(pending_.data(), static_cast<std::streamsize>(end));
    to_.flush();
    pending_.erase(0, end);
  }

  std::ostream& to_;
  std::string pending_;
};

}  // namespace

std::string format_line(const char* name, std::uint64_t done, std::uint64_t total, Unit unit,
                        double elapsed_s, double estimate_s) {
  std::string line = "relmat: ";
  line.append(name);
  if (estimate_s != 0.0) {
    line.append("  ").append(duration(elapsed_s)).append(" elapsed");
    if (estimate_s > 0.0) line.append(", about ").append(duration(estimate_s)).append(" expected");
    return line;
  }
  const char* u = unit_name(unit);
  line.append("  ").append(amount(done, unit));
  if (total > 0) line.append("/").append(amount(total, unit));
  line.append(" ").append(u);
  if (total > 0) {
    char b[16];
    // The count may overshoot the total, so the share is capped at 100%. The cast truncates: 999
    // of 1000 shows 99%.
    const double f = std::min(1.0, static_cast<double>(done) / static_cast<double>(total));
    std::snprintf(b, sizeof b, "  %d%%", static_cast<int>(f * 100.0));
    line.append(b);
  }
  if (elapsed_s > 0.0 && done > 0) {
    // The rate is the average since the phase began. With 50 of 200 done in 10 s it is 5 per
    // second, and the remaining 150 give "0:30 left".
    const double rate = static_cast<double>(done) / elapsed_s;
    line.append("  ").append(amount(static_cast<std::uint64_t>(rate), unit));
    line.append(" ").append(u).append("/s");
    if (total > done) {
      line.append("  ").append(duration(static_cast<double>(total - done) / rate)).append(" left");
    }
  }
  return line;
}

void start(int fd) {
  State& s = state();
  if (s.on.load()) return;
  s.fd = fd;
  s.stopping = false;
  // Keeps a new drawing thread from showing a name left over from before.
  s.name.store(nullptr);
  try {
    if (detail::g_fail_thread_start.load()) {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                              "thread");
    }
    s.drawer = std::thread(drawer_loop, std::ref(s));
  } catch (const std::exception&) {
    return;  // no thread to draw (the process's thread limit): the run goes on without the line
  }
  // Set only once the thread exists, so stop() can rely on having something to join.
  s.on.store(true);
}

void stop() {
  State& s = state();
  if (!s.on.load()) return;
  {
    // Setting the flag under the mutex keeps the thread from missing it between its check and its
    // wait.
    std::lock_guard<std::mutex> lock(s.wake);
    s.stopping = true;
  }
  s.cv.notify_all();
  s.drawer.join();
  // Flushing and destroying the wrapper can call pass(), which locks `io`; that mutex is not
  // recursive, so it is taken only further down.
  if (s.guard_stream) s.guard_stream->flush();
  s.guard_stream.reset();
  s.guard_buf.reset();
  s.on.store(false);
  s.name.store(nullptr);
  std::lock_guard<std::mutex> lock(s.io);
  clear_locked(s);
}

namespace {
std::atomic<const char*> g_last_phase{nullptr};
}  // namespace

const char* last_phase() { return g_last_phase.load(std::memory_order_relaxed); }
void note_phase(const char* name) { g_last_phase.store(name, std::memory_order_relaxed); }

namespace {
void begin_phase(const char* name, std::uint64_t total, Unit unit, double estimate) {
  State& s = state();
  s.name.store(nullptr, std::memory_order_relaxed);
  s.done.store(0, std::memory_order_relaxed);
  s.total.store(total, std::memory_order_relaxed);
  s.unit.store(static_cast<int>(unit), std::memory_order_relaxed);
  s.estimate.store(estimate, std::memory_order_relaxed);
  s.start_ns.store(now_ns(), std::memory_order_relaxed);
  // Stored last with release: a draw that loads this name with acquire also sees the values stored
  // above.
  s.name.store(name, std::memory_order_release);
  if (auto* hook = detail::g_phase_hook.load(std::memory_order_relaxed)) hook(name);
}
}  // namespace

void phase(const char* name, std::uint64_t total, Unit unit) {
  // Recorded before the check, so last_phase() works with the meter off.
  g_last_phase.store(name, std::memory_order_relaxed);
  if (!detail::on()) return;
  begin_phase(name, total, unit, 0.0);
}

void timed_phase(const char* name, double estimate_s) {
  g_last_phase.store(name, std::memory_order_relaxed);
  if (!detail::on()) return;
  // Zero would select the counted form, so a missing estimate becomes -1. The total and unit
  // passed here are not shown in the timed form.
  begin_phase(name, 0, Unit::kRecords, estimate_s > 0.0 ? estimate_s : -1.0);
}

void finish() {
  if (!detail::on()) return;
  State& s = state();
  // The name goes before the lock is taken: a draw that gets `io` first is erased below, and a
  // later one finds no name.
  s.name.store(nullptr, std::memory_order_release);
  // At once, not at the next draw: the console may be the same terminal.
  std::lock_guard<std::mutex> lock(s.io);
  clear_locked(s);
}

std::ostream& guarded_stream(std::ostream& err) {
  State& s = state();
  if (!s.on.load()) return err;
  // The first stream passed in stays wrapped until stop(); later calls return the same wrapper
  // whatever their argument.
  if (!s.guard_stream) {
    s.guard_buf = std::make_unique<GuardBuf>(err);
    s.guard_stream = std::make_unique<std::ostream>(s.guard_buf.get());
  }
  return *s.guard_stream;
}

}  // namespace relmat::progress
