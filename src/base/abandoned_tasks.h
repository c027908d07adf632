#pragma once
// A task the program had to leave running when it stopped waiting for it (an engine
// that did not stop in time). Such a task may still use the program's static objects,
// so a program that has one ends without destroying them.

namespace ostrel::base {

void noteAbandonedTask();
bool hasAbandonedTask();

// Ends the program with status: at once when a task was abandoned (after flushing
// what was written), else by returning it to the caller, which ends as usual.
int finishProgram(int status);

}  // namespace ostrel::base
