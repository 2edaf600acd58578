#include "platform/thread_priority.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace orvo {

void lowerCurrentThreadPriority(int niceIncrement) {
    // On Linux the nice value is per thread: PRIO_PROCESS with a thread ID changes that thread.
    const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
    const int current = ::getpriority(PRIO_PROCESS, tid);
    ::setpriority(PRIO_PROCESS, tid, current + niceIncrement);
}

}  // namespace orvo
