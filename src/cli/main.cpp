/*
 * Hands the arguments after the program name, the standard streams and the terminal to the command
 * runner, exiting with its status.
 */
#include <iostream>

#include "base/abandoned_tasks.h"
#include "base/terminal.h"
#include "cli/commands.h"

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  std::vector<std::string> args(argv + 1, argv + argc);
  int status = ostrel::cli::runMain(args, {std::cout, std::cerr, ostrel::base::standardOutputTerminal()});
  std::cout.flush();
  return ostrel::base::finishProgram(status);
}
