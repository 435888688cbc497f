#pragma once

// The simulators find the socket of a request by scanning /proc/self/fd: the
// HTTP server library does not hand it out, and a cut or raw answer must be
// written to it directly.

namespace test_support {

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_ignore_thread_begin();
extern "C" void __tsan_ignore_thread_end();
#endif

// While alive, ThreadSanitizer does not track this thread's accesses. A scan
// looks at every descriptor of the process, including those other threads
// open and close meanwhile (the agent's own sockets in the same process, the
// server's other connections); a descriptor that changes under it is simply
// skipped or not matched, which TSan would report as a race on each of them.
struct DescriptorScan {
  DescriptorScan() {
#if defined(__SANITIZE_THREAD__)
    __tsan_ignore_thread_begin();
#endif
  }
  ~DescriptorScan() {
#if defined(__SANITIZE_THREAD__)
    __tsan_ignore_thread_end();
#endif
  }
  DescriptorScan(const DescriptorScan&) = delete;
  DescriptorScan& operator=(const DescriptorScan&) = delete;
};

}  // namespace test_support
