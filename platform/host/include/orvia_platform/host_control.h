// Host-side controls of the player core substitute: the log's level filter and
// in-process capture, and a steady clock that tests can drive.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orvia::host {

// ---- log ----
struct LogLine {
    int level;
    std::string tag;
    std::string text;
};

// Lines with a level above this (less severe) are not written to standard
// error. Default 32 (info), or the environment variable ORVIA_HOST_LOG_LEVEL.
void set_log_level(int level);
int log_level();

// Capture keeps every line (whatever its level) in memory until cleared.
void set_log_capture(bool on);
std::vector<LogLine> log_captured();
void log_clear();

// A plug-in may log the same line for every frame it cannot handle: a file of
// a few seconds then buries everything else in a thousand copies. With
// collapsing on (off by default) a line written to standard error once is
// not written again; log_flush_repeats() then writes each such line once
// more with "(repeated N more times)" and starts counting afresh. Turning
// collapsing on also flushes the counts when the process exits. Capture
// keeps every line either way.
void set_log_collapse(bool on);
void log_flush_repeats();

// ---- clock ----
// In manual mode zt_getsteady_ms returns the value set here; each read then
// adds the auto step (0 by default), so two reads around a call measure the
// step. zt_msleep never moves a manual clock.
void clock_set_manual(int64_t now_ms);
void clock_advance_ms(int64_t delta_ms);
void clock_set_auto_step_ms(int64_t step_ms);
void clock_set_real();

// ---- sleeps ----
// A worker that has nothing to do sleeps in zt_msleep. A host that converts
// a file, rather than playing it, need not wait the sleep out: after handing
// a worker a frame (or taking its output) it wakes the sleepers, and it
// learns that a worker's pass is over when the worker begins its next sleep.
// A player never wakes them; zt_msleep then sleeps its whole time. The
// counts are process-wide, not per worker: with several sleeping threads a
// wait ends at any one's sleep, and the handshake degrades to a poll (the
// host's file roads run one filter worker).
uint64_t sleeps_begun();  // zt_msleep calls begun so far, on any thread
void wake_sleepers();     // ends every sleep now in progress
// Waits until more than `seen` sleeps have begun, at most timeout_ms; false
// on the timeout.
bool wait_for_sleep(uint64_t seen, int timeout_ms);

}  // namespace orvia::host
