// Progress of a long run: one line on a terminal, rewritten in place.
//
// The meter is off unless start() turned it on (the driver does so only when standard error is a
// terminal and --quiet is not given); when off, every call below is one relaxed load and a
// branch. Stages report per block, chunk or record of a large pass, never per element: phase()
// names the work and its total, advance_to()/add() move the count (relaxed atomic stores, safe
// from any thread). A drawing thread of the meter samples the state ten times a second and
// redraws "relmat: <phase>  <done>/<total> <unit>  <percent>  <rate>  <time left>"; a phase
// without inner progress shows its elapsed time against an estimate instead. finish() clears the
// line; stop() clears it and ends the thread. Nothing here throws: when the drawing thread cannot
// be started (the process's thread limit) the meter stays off and the run goes on; write errors
// are ignored (the line is cosmetic).
//
// Diagnostics written to standard error while the meter runs go through guarded_stream(): it
// passes whole lines on, after clearing the progress line, so the two never mix.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

namespace relmat::progress {

enum class Unit { kBytes, kLoci, kRecords, kRows };

namespace detail {
struct State;
State& state();
bool on();
void set_done(std::uint64_t done);
void add_done(std::uint64_t n);
// Test seams: a hook that phase() and timed_phase() call, with the meter on, once the phase is
// set (a test holds a short phase open there until it is drawn); and a drawing thread whose start
// fails as it does at the process's thread limit.
void set_phase_hook_for_tests(void (*hook)(const char* name));
void fail_thread_start_for_tests(bool fail);
}  // namespace detail

// Starts the meter on descriptor `fd` (standard error). Idempotent.
void start(int fd);
// Clears the line and joins the drawing thread. Idempotent.
void stop();
inline bool active() { return detail::on(); }

// A phase with `total` units of work (0: unknown, only the count and the rate are shown).
void phase(const char* name, std::uint64_t total, Unit unit);
// A phase with no inner progress: its elapsed time is shown against `estimate_s` seconds (only
// the elapsed time when there is no estimate, estimate_s <= 0).
void timed_phase(const char* name, double estimate_s);
// The phase is over: the line is cleared at the next draw.
void finish();
// The name of the phase begun last, shown or not (nullptr before the first): what a run was
// doing when it ran out of memory.
const char* last_phase();
// Names a step that shows no progress of its own, for last_phase() alone.
void note_phase(const char* name);

inline void advance_to(std::uint64_t done) {
  if (detail::on()) detail::set_done(done);
}
inline void add(std::uint64_t n) {
  if (detail::on()) detail::add_done(n);
}

// Wraps `err` while the meter is on: whole lines are written after the progress line is cleared.
// Returns `err` itself when the meter is off. The wrapper lives until stop().
std::ostream& guarded_stream(std::ostream& err);

// The text of one progress line (without the carriage return), for tests: `elapsed_s` since the
// phase began; `estimate_s` nonzero selects the timed form (negative: no estimate known).
std::string format_line(const char* name, std::uint64_t done, std::uint64_t total, Unit unit,
                        double elapsed_s, double estimate_s);

}  // namespace relmat::progress
