// Time and process utilities shared by the runtime and the wrapper: the
// clock, a sleep that survives signals, CPU time, averages, random numbers,
// and starting, probing, signalling and reaping processes.
// Thread safety: every function may be called from any thread; rand_normal
// keeps its spare value per thread; wait_client_mutex shares one lock per
// process.
#pragma once

#include <string>
#include <vector>

// Seconds since the epoch, with microseconds.
double dtime();

// Seconds on a clock that only moves forward (not the wall clock, which the
// user or time service may step): the clock for time limits.
double monotonic_now();

// The start of the current day in universal time, in seconds since the epoch.
double dday();

// Sleeps until `seconds` have passed, resuming after signal interruptions
// (the runtime's interval timer raises SIGALRM ten times a second). Returns
// at once for 0 or less.
void zelka_sleep(double seconds);

// `t` = user plus system CPU seconds of the whole process. Returns 0;
// ERR_GETRUSAGE when the system call fails (`t` untouched).
int zelka_calling_thread_cpu_time(double& t);

// Folds `work` done since `avg_time` (or since `work_start_time` on the first
// call) into `avg`, an exponentially decaying average of work per day with
// the given half-life in seconds; sets `avg_time` to `now`.
void update_average(double now, double work_start_time, double work, double half_life,
                    double& avg, double& avg_time);

bool zelka_is_finite(double x);

// A standard-normal random number (Box-Muller over rand(); every other call
// returns the spare value of the previous one).
double rand_normal();

// Reads the whole file into a new zero-terminated buffer that the caller
// frees; with `max_len` not 0 and a larger file, only its first (or, with
// `tail`, its last) `max_len` bytes. Returns 0; ERR_NOT_FOUND when the file
// cannot be examined, ERR_FOPEN when it cannot be opened, ERR_FREAD on a
// read error, ERR_MALLOC (`buf` is untouched on failure).
int read_file_malloc(const char* path, char*& buf, size_t max_len = 0, bool tail = false);

// The same into `s`, which is emptied first and holds every byte read
// (zero bytes included) on success.
int read_file_string(const char* path, std::string& s, size_t max_len = 0, bool tail = false);

// Appends `s` to `v` unless an equal string is already there.
void push_unique(const std::string& s, std::vector<std::string>& v);

// Starts `file` with `argv` (null-terminated) in a child process, in `dir`
// when it is not null or empty. A child whose chdir or exec fails prints the
// system error and exits with the error number. With `wait_hint` not 0 the
// parent waits 3 s and returns -1 if the child has already ended (it is
// then reaped). Returns 0 with `pid` set; ERR_FORK when fork fails (`pid`
// untouched).
int run_program(const char* dir, const char* file, int argc, char* const argv[],
                double wait_hint, int& pid);

// Sends SIGKILL to `pid`. Returns 0, also when the process no longer
// exists; ERR_KILL when the signal cannot be sent or `pid` is not a single
// process (0 or less).
int kill_program(int pid);

// Waits for the child `pid` to end. Returns its raw wait status;
// ERR_NOT_FOUND when `pid` is not a child of this process.
int get_exit_status(int pid);

// False only when no process `pid` exists (or `pid` is 0 or less).
bool process_exists(int pid);

// Aborts the process.
[[noreturn]] void zelka_crash();

// SIGCONT (`resume`) or SIGSTOP to `pid`. Returns the result of kill(): 0,
// or -1 (also for a `pid` of 0 or less).
int suspend_or_resume_process(int pid, bool resume);

// Locks "DIR/lockfile" with this process's one client lock, retrying once a
// second until more than `timeout` seconds have passed. Returns 0 once held;
// else the last error: ERR_ALREADY_RUNNING while another process holds it,
// ERR_OPEN when the file cannot be opened, ERR_BUFFER_OVERFLOW for a path
// longer than 1023 bytes.
int wait_client_mutex(const char* dir, double timeout);

// The nice value of a priority level: 1..5 give 19, 10, 0, -10, -16;
// any other level 0.
int process_priority_value(int level);
