#pragma once
// The threads of a process under /proc. Its first thread can end (main returning
// through pthread_exit) while the others run on: /proc/PID then shows that thread, a
// zombie with no image and no descriptors, and what the process still runs and holds
// is read through /proc/PID/task/TID of one of the others.

#include <vector>

namespace ostrel::collector {

// The thread ids listed in the task directory at taskPath, relative to dirFd ("task"
// from a /proc/PID descriptor, "PID/task" from /proc); empty when it cannot be read.
std::vector<int> threadIds(int dirFd, const char* taskPath);

}  // namespace ostrel::collector
