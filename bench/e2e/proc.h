#pragma once
// What Linux tells about another process in /proc/<pid>: its resident memory and the CPU time it
// has used.
#include <string>

namespace velto::bench {

struct ProcessUsage {
  double rss_mb = 0;    // VmRSS, in 10^6 bytes
  double peak_mb = 0;   // VmHWM
  double anon_mb = 0;   // RssAnon: the part of VmRSS that is the process's own, not mapped files
  double cpu_seconds = 0;  // utime + stime
};

// Throws when the process is gone.
ProcessUsage ReadUsage(int pid);

}  // namespace velto::bench
