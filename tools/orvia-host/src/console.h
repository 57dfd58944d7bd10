// How the tool talks to its user, in one place for every command.
//
// The tool's own lines (what happened, where the output went, how long it
// took) are always shown. The plug-ins' log lines (the host core's
// __log_print, the Android log, FFmpeg's log) are shown from warnings up by
// default and all of them with -v. Long runs report progress on standard
// error: one line updated in place on a terminal, plain lines otherwise.
#pragma once

#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace orvia_host {

// Sets the plug-ins' log levels; call before any plug-in is loaded (the
// prototypes log while the library loads). Default: quiet. A line the host
// core's log has written once is not written again; each such line comes
// once more, with its count, when the tool exits.
void setVerbose(bool verbose);
bool verbose();

// For the commands' argument parsers: true (and the tool made verbose) when
// `arg` is -v or --verbose.
bool takeVerboseFlag(const std::string& arg);

// The one line that says a decoder refused a stream for a feature it does
// not support (probe and decode say it alike), on standard error.
void sayRefused(const std::string& input, const std::string& feature);

// True for a line of the VVC decoder's failure trace: the function, line and
// status of every step a failure passes, and the plug-in's echo of the
// status. Commands show it only with -v and say what failed in a line of
// their own.
bool isDecoderFailureTrace(const char* line);

// While one lives, what the plug-ins print on standard output (progress
// lines of a renderer building its scene, a filter's greeting) goes to the
// log as info lines tagged "stdout", shown with -v like their other log
// lines: a command whose output is a file keeps standard output for the
// tool's own results. Lines are handed on as they come; whatever is still
// buffered is handed on when it ends.
class PluginStdoutToLog {
public:
    PluginStdoutToLog();
    ~PluginStdoutToLog();
    PluginStdoutToLog(const PluginStdoutToLog&) = delete;
    PluginStdoutToLog& operator=(const PluginStdoutToLog&) = delete;

private:
    int saved_ = -1;  // the tool's standard output, put back at the end
    int read_ = -1;
    std::thread reader_;
};

// Seconds as the tool prints them: "0.42 s", "12.3 s", "2 min 05 s".
std::string formatSeconds(double seconds);

// Seconds since construction, on the machine's steady clock.
class Stopwatch {
public:
    Stopwatch();
    double seconds() const;

private:
    double start_;
};

// A progress report for one long step. Nothing is shown for the first
// second (short runs stay as quiet as they were); then on a terminal one line
// "<prefix>: <text> (<elapsed>)" is redrawn in place at most ten times a
// second and erased by done(); elsewhere (a file, a pipe, or with -v, where
// log lines would break a redrawn line) a plain line is written at most every
// five seconds. The report made for standard error keeps itself up to date
// from a thread of its own, so the elapsed time moves on while the step is
// blocked in a long call (an engine building its network).
class Progress {
public:
    using Clock = std::function<double()>;  // seconds

    // Standard error, the steady clock, kept up to date by its own thread; in
    // place when standard error is a terminal and the tool is not verbose.
    explicit Progress(std::string prefix);
    // For tests: any stream, terminal or not, any clock, shown only by update.
    Progress(std::string prefix, FILE* out, bool terminal, Clock clock);
    ~Progress();

    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    // The text of the report from now on; shown when it is time to.
    void update(const std::string& text);
    // Ends the report: stops its thread and erases an in-place line. Called
    // by the destructor.
    void done();
    double seconds() const;

private:
    void show();  // with mutex_ held
    void tick();

    std::string prefix_;
    FILE* out_;
    bool terminal_;
    Clock clock_;
    double start_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::thread ticker_;
    bool ended_ = false;
    std::string text_;
    double last_shown_ = -1.0;
    bool line_open_ = false;
};

}  // namespace orvia_host
