// Reports to the client on the app_status channel: CPU time, checkpoint CPU
// time, progress, network wishes and byte counts; and the CPU-time figures
// the runtime keeps.
//
// Thread safety: the application thread calls the zelka_ functions;
// update_app_progress and measure_wu_cpu_time also run on the timer thread.
// An application that reports itself must not also switch the timer
// thread's reports on: both write the same channel.
#pragma once

// Sets the progress (0..1) that the timer thread reports; returns 0.
int zelka_fraction_done(double x);
double zelka_get_fraction_done();

// Sends CPU time, checkpoint CPU time and progress; 0 (also standalone), or
// ERR_WRITE when the client has not read the previous report (dropped).
int zelka_report_app_status(double cpu_time, double checkpoint_cpu_time, double fraction_done);
// The same with another process id and byte counts, each left out when 0.
int zelka_report_app_status_aux(double cpu_time, double checkpoint_cpu_time, double fraction_done,
                                int other_pid, double bytes_sent, double bytes_received);

// The timer thread's report; a full channel drops it silently.
void update_app_progress(double cpu_time, double checkpoint_cpu_time);

// Stores the byte counts for the timer thread's reports.
void zelka_network_usage(double sent, double received);

// The application needs the network: reported until zelka_network_done;
// zelka_network_poll answers 1 until the client grants it, else 0.
void zelka_need_network();
int zelka_network_poll();
void zelka_network_done();

// t = CPU seconds of the task at the last measurement; returns 0.
int zelka_wu_cpu_time(double& t);
// User plus system CPU seconds of this process, without earlier runs.
double zelka_worker_thread_cpu_time();
// The task's CPU time now (this process plus earlier runs), also stored as
// the last measurement.
double measure_wu_cpu_time();
