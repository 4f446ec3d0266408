// Figures of the running process for the benchmarks.
#pragma once

namespace talvex::test {

// A "Key:" line of /proc/self/status in kB (VmRSS:, VmHWM:, RssAnon:, Threads: ...), -1 if absent.
long proc_status(const char* key);

// User plus system CPU time of the whole process, in seconds.
double process_cpu_seconds();

}  // namespace talvex::test
