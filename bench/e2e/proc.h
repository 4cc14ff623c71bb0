#pragma once
// What Linux tells about another process in /proc/<pid>: its resident memory, the CPU time it
// has used, its threads and open files.
#include <string>

namespace velto::bench {

struct ProcessUsage {
  double rss_mb = 0;       // VmRSS, in 10^6 bytes
  double peak_mb = 0;      // VmHWM
  double anon_mb = 0;      // RssAnon: the part of VmRSS that is the process's own, not mapped files
  double cpu_seconds = 0;  // utime + stime
  int threads = 0;
  int open_files = 0;  // file descriptors of every kind: files, sockets, pipes
};

// Throws when the process is gone.
ProcessUsage ReadUsage(int pid);

}  // namespace velto::bench
