// What the client stand-in shows while a task runs: a live progress line on a
// terminal (bar of the fraction done, CPU time, elapsed time, checkpoint CPU
// time), or plain lines every few seconds when the output is not a terminal;
// and one line per event ("started ...", "sent <suspend/>", ...), each
// starting with "zelka_client: " and the task's elapsed seconds.
// Thread safety: one view per output stream, used from one thread.
#pragma once

#include <cstdio>
#include <string>

struct PROGRESS_STATE {
    double elapsed = 0;         // task seconds, all runs
    double cpu_time = 0;
    double checkpoint_cpu_time = 0;
    double fraction_done = 0;
    bool suspended = false;
};

class PROGRESS_VIEW {
public:
    // `bar` draws the live line (for a terminal); otherwise a plain line
    // every `interval` seconds; `quiet` shows events only.
    PROGRESS_VIEW(FILE* out, bool bar, bool quiet, double interval);

    void event(double elapsed, const std::string& text);
    void update(const PROGRESS_STATE& state);
    // Ends the live line so what follows starts on a line of its own.
    void close();

    // The live line's text, without the carriage return.
    static std::string bar_text(const PROGRESS_STATE& state);
    // A plain progress line, without the line end.
    static std::string line_text(const PROGRESS_STATE& state);
    // Seconds as "H:MM:SS".
    static std::string clock_text(double seconds);

private:
    FILE* out_;
    bool bar_;
    bool quiet_;
    double interval_;
    double next_line_ = 0;
    bool bar_shown_ = false;
    PROGRESS_STATE last_;
};
