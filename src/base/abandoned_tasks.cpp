/*
 * An atomic flag records that some task was abandoned; when it is set, finishProgram flushes every
 * stream and calls _Exit, so no static destructor runs.
 */
#include "base/abandoned_tasks.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace ostrel::base {
namespace {

std::atomic<bool> abandoned{false};

}  // namespace

void noteAbandonedTask() { abandoned.store(true); }
bool hasAbandonedTask() { return abandoned.load(); }

int finishProgram(int status) {
  if (!hasAbandonedTask()) return status;
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace ostrel::base
