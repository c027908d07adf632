// The console program over the fixture's fixed machine instead of the real one, for the
// golden outputs of the console tests: every command and flag as the program has them,
// standard output told apart as the program does (a terminal's width and colour, or a
// pipe). Built for the tests only, never installed.

#include <atomic>
#include <iostream>

#include "base/terminal.h"
#include "cli/commands.h"
#include "tools/console_fixture.h"

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  std::vector<std::string> args(argv + 1, argv + argc);
  // The first capture is the machine at rest; every later one shows the fixture's
  // changes, a second further on each time.
  std::atomic<size_t> captures{0};
  auto none = []() -> ostrel::base::Result<std::unique_ptr<ostrel::collector::SocketEventSource>> {
    return ostrel::base::fail("the fixture has no kernel events");
  };
  ostrel::cli::SocketReader reader{[&] { return ostrel::testing::fixtureCapture(captures++); }, none, none};
  int status = ostrel::cli::runMain(args, {std::cout, std::cerr, ostrel::base::standardOutputTerminal()}, reader);
  std::cout.flush();
  return status;
}
