#pragma once

// The most open descriptors and threads this process had while a sampler ran, read from /proc
// every few hundred microseconds by a thread of its own (counted out again). Linux only.

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

namespace veltra::test {

// Open descriptors, the one used to count them left out; -1 when /proc cannot be read.
inline int openDescriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  return count - 1;
}

inline int threadCount() {
  std::FILE* status = std::fopen("/proc/self/status", "re");
  if (status == nullptr) return -1;
  char line[256];
  int threads = -1;
  while (std::fgets(line, sizeof line, status) != nullptr) {
    if (std::strncmp(line, "Threads:", 8) == 0) threads = std::atoi(line + 8);
  }
  std::fclose(status);
  return threads;
}

class ProcessPeaks {
 public:
  ProcessPeaks() : baseDescriptors_(openDescriptors()), baseThreads_(threadCount()) {
    sampler_ = std::thread([this] {
      while (!stop_.load()) {
        // The sampler's own thread and the descriptor of /proc/self/status are not counted.
        peakDescriptors_ = std::max(peakDescriptors_.load(), openDescriptors());
        peakThreads_ = std::max(peakThreads_.load(), threadCount() - 1);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
  }
  ~ProcessPeaks() { stop(); }
  void stop() {
    stop_ = true;
    if (sampler_.joinable()) sampler_.join();
  }
  int baseDescriptors() const { return baseDescriptors_; }
  int baseThreads() const { return baseThreads_; }
  int peakDescriptors() const { return peakDescriptors_; }
  int peakThreads() const { return peakThreads_; }

 private:
  int baseDescriptors_;
  int baseThreads_;
  std::atomic<int> peakDescriptors_{0};
  std::atomic<int> peakThreads_{0};
  std::atomic<bool> stop_{false};
  std::thread sampler_;
};

}  // namespace veltra::test
