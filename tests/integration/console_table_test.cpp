// The console's output for people, from the fixture's fixed machine (the console
// program over rows of a table source of its own, tests/tools/console_fixture.h):
// tables at full length into a pipe and fitted to narrow and wide terminals, every
// filter, colour on a pseudo-terminal and off with NO_COLOR, the watch's lines, and
// JSON byte for byte as it was before there were tables. Then the real watch -table
// over real sockets.
//
// OSTREL_UPDATE_GOLDEN=1 writes the golden files anew from what the program prints
// (review the difference before committing it).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "support/child_posix.h"
#include "support/sockets_posix.h"

using namespace std::chrono_literals;
using ostrel::testing::runProgram;
using ostrel::testing::RunResult;

namespace {

std::string goldenPath(const std::string& name) { return std::string(OSTREL_GOLDEN_DIR) + "/" + name; }

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void expectGolden(const std::string& name, const std::string& got) {
  if (const char* update = std::getenv("OSTREL_UPDATE_GOLDEN"); update != nullptr && std::string(update) == "1") {
    std::ofstream(goldenPath(name), std::ios::binary) << got;
    return;
  }
  EXPECT_EQ(got, readFile(goldenPath(name))) << "golden " << name;
}

// The fixture program into a pipe, with the time zone fixed for the watch's times.
RunResult fixtureThroughPipe(std::vector<std::string> args) {
  args.insert(args.begin(), {"/usr/bin/env", "TZ=UTC", OSTREL_CONSOLE_FIXTURE_BIN});
  return runProgram(args);
}

struct TerminalRun {
  int status = -1;   // -1 when it was ended after `lines` lines
  std::string text;  // with the terminal's "\r\n" back to "\n"
};

// A program on a pseudo-terminal of `columns` columns, as a person's shell runs it:
// what it printed until it exited or until `lines` lines came, then it is ended.
TerminalRun onTerminal(const std::vector<std::string>& argv, int columns, const std::vector<std::string>& env,
                       size_t lines = SIZE_MAX) {
  winsize size{};
  size.ws_col = static_cast<unsigned short>(columns);
  size.ws_row = 50;
  int master = -1;
  pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
  if (pid < 0) return {};
  if (pid == 0) {
    ::unsetenv("NO_COLOR");
    ::setenv("TZ", "UTC", 1);
    for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  TerminalRun run;
  std::string raw;
  bool ended = false;
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline &&
         static_cast<size_t>(std::count(raw.begin(), raw.end(), '\n')) < lines) {
    pollfd fd{master, POLLIN, 0};
    if (::poll(&fd, 1, 200) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) {
      ended = true;  // EIO: the program has closed its terminal, exiting
      break;
    }
    raw.append(buf, static_cast<size_t>(n));
  }
  if (!ended) ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (ended && WIFEXITED(status)) run.status = WEXITSTATUS(status);
  ::close(master);
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') continue;
    run.text += raw[i];
  }
  return run;
}

TEST(ConsoleTable, SnapshotIntoAPipeAndOnTerminals) {
  struct Case {
    const char* golden;
    std::vector<std::string> args;
    int columns;           // 0: a pipe
    const char* noColour;  // NO_COLOR's value; null: unset
    bool colour;
  } cases[] = {
      {"table.txt", {"snapshot", "-table"}, 0, nullptr, false},
      {"table-wide.txt", {"snapshot", "-table", "-wide"}, 0, nullptr, false},
      {"table-80-colour.txt", {"snapshot", "-table"}, 80, nullptr, true},
      // Set but empty is as good as unset, by the convention.
      {"table-80-colour.txt", {"snapshot", "-table"}, 80, "", true},
      {"table-80.txt", {"snapshot", "-table"}, 80, "1", false},
      {"table-wide-60.txt", {"snapshot", "-table", "-wide"}, 60, "1", false},
      {"table-wide-200-colour.txt", {"snapshot", "-table", "-wide"}, 200, nullptr, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.golden);
    if (c.columns == 0) {
      RunResult r = fixtureThroughPipe(c.args);
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << "no colour into a pipe";
      expectGolden(c.golden, r.out);
      continue;
    }
    std::vector<std::string> argv = {OSTREL_CONSOLE_FIXTURE_BIN};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::vector<std::string> env;
    if (c.noColour != nullptr) env.push_back(std::string("NO_COLOR=") + c.noColour);
    TerminalRun r = onTerminal(argv, c.columns, env);
    ASSERT_EQ(r.status, 0) << r.text;
    EXPECT_EQ(r.text.find('\x1b') != std::string::npos, c.colour);
    expectGolden(c.golden, r.text);
  }
}

// Every filter alone, repeated and together, in one file: each run under its command line.
TEST(ConsoleTable, EveryFilter) {
  const std::vector<std::vector<std::string>> runs = {
      {"-listening"},
      {"-port", "22"},
      {"-port", "53", "-port=5432"},
      {"-proc", "SSHD"},
      {"-pid", "0"},
      {"-scope", "all_interfaces"},
      {"-scope", "specific_interface"},
      {"-scope", "loopback"},
      {"-scope", "unknown"},
      {"-proto", "udp"},
      {"-listening", "-proto", "tcp", "-scope", "all_interfaces"},
      {"-proc", "nothing-runs-this"},
  };
  std::string all;
  for (const auto& filter : runs) {
    std::vector<std::string> args = {"snapshot", "-table"};
    args.insert(args.end(), filter.begin(), filter.end());
    std::string line = "$";
    for (const auto& a : args) line += " " + a;
    RunResult r = fixtureThroughPipe(args);
    EXPECT_EQ(r.status, 0) << line << "\n" << r.err;
    all += line + "\n" + r.out + "\n";
  }
  expectGolden("filters.txt", all);
}

// The default stays JSON, byte for byte what the program printed before it had tables
// (the golden files were written by the earlier program from the same fixture), on a
// terminal too: never in colour.
TEST(ConsoleTable, JsonStaysAsItWas) {
  const std::string compact = readFile(goldenPath("snapshot.json"));
  const std::string pretty = readFile(goldenPath("snapshot-pretty.json"));
  ASSERT_FALSE(compact.empty());
  RunResult plain = fixtureThroughPipe({"snapshot"});
  EXPECT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.out, compact);
  RunResult indented = fixtureThroughPipe({"snapshot", "-pretty"});
  EXPECT_EQ(indented.out, pretty);
  TerminalRun terminal = onTerminal({OSTREL_CONSOLE_FIXTURE_BIN, "snapshot"}, 80, {});
  EXPECT_EQ(terminal.status, 0);
  EXPECT_EQ(terminal.text, compact);
  // A filter picks the sockets the JSON lists; the rest of the record is the capture's.
  RunResult filtered = fixtureThroughPipe({"snapshot", "-port", "22"});
  EXPECT_NE(filtered.out.find("\"local_port\":22,"), std::string::npos);
  EXPECT_EQ(filtered.out.find("\"local_port\":80,"), std::string::npos);
  EXPECT_NE(filtered.out.find("\"socket_count\":11,"), std::string::npos) << filtered.out;
}

// The fixture's second capture opens a listener on all interfaces, closes a connection
// and changes another's state: three lines, the listener marked.
TEST(ConsoleTable, WatchLinesInColourAndWithout) {
  for (bool colour : {true, false}) {
    SCOPED_TRACE(colour ? "colour" : "NO_COLOR");
    TerminalRun r = onTerminal({OSTREL_CONSOLE_FIXTURE_BIN, "watch", "-table", "-interval", "20ms"}, 100,
                               colour ? std::vector<std::string>{} : std::vector<std::string>{"NO_COLOR=1"}, 4);
    // Standard error shares the terminal: its line says how the watch runs.
    auto polling = r.text.find(
        "polling every 20ms: the fixture has no kernel events; no notices of destroyed sockets: the fixture has no "
        "kernel events\n");
    ASSERT_NE(polling, std::string::npos) << r.text;
    std::string events = r.text.substr(r.text.find('\n', polling) + 1);
    expectGolden(colour ? "watch-colour.txt" : "watch.txt", events);
  }
  // The filters hold for the watch too.
  TerminalRun r = onTerminal({OSTREL_CONSOLE_FIXTURE_BIN, "watch", "-table", "-interval", "20ms", "-listening"}, 100,
                             {"NO_COLOR=1"}, 2);
  EXPECT_NE(r.text.find("! 09:30:01 + tcp 0.0.0.0:4444"), std::string::npos) << r.text;
  EXPECT_EQ(r.text.find("CLOSE_WAIT"), std::string::npos) << r.text;
}

// Bad flags and values say which, and how to see the help; -h shows an example for
// every flag.
TEST(ConsoleTable, UsageErrorsAndHelp) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"snapshot", "-tabel"}, "flag provided but not defined: -tabel\n"},
      {{"snapshot", "-table", "-scope", "everywhere"},
       "invalid value \"everywhere\" for flag -scope: must be all_interfaces, specific_interface, loopback or "
       "unknown\n"},
      {{"snapshot", "-proto=icmp"}, "invalid value \"icmp\" for flag -proto: must be tcp or udp\n"},
      {{"snapshot", "-port", "70000"}, "invalid value \"70000\" for flag -port: must be a number from 1 to 65535\n"},
      {{"snapshot", "-pid", "me"}, "invalid value \"me\" for flag -pid: must be a process number, 0 or more\n"},
      {{"snapshot", "-wide"}, "flag -wide needs -table\n"},
      {{"watch", "-table", "-pretty"}, "flags -pretty and -table do not go together: -pretty is for JSON\n"},
      {{"watch", "-port", "x"}, "invalid value \"x\" for flag -port: must be a number from 1 to 65535\n"},
      // history takes the same names, and its own older ones, for one value each.
      {{"history", "-proto", "icmp"}, "invalid value \"icmp\" for flag -proto: must be tcp or udp\n"},
      {{"history", "-port", "22", "-port", "80"}, "invalid flag -port: given more than once\n"},
      {{"history", "-proc", "sshd", "-process", "nginx"}, "invalid flag -process: given more than once\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    RunResult r = fixtureThroughPipe(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.message + "Run \"ostrel-service " + c.args[0] + " -h\" to see every flag with an example.\n");
  }
  RunResult help = runProgram({OSTREL_SERVICE_BIN, "help"});
  ASSERT_EQ(help.status, 0) << help.err;
  // Every flag of every command, and under its help an example that runs that command
  // with it.
  std::istringstream lines(help.out);
  std::string flag;
  size_t flags = 0, explained = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("  -")) {
      if (!flag.empty()) ADD_FAILURE() << flag << " has no example";
      flag = line.substr(2, line.find(' ', 2) - 2);
      ++flags;
    } else if (line.starts_with("    \texample: ostrel-service ") && !flag.empty()) {
      bool uses =
          (line + " ").find(" " + flag + " ") != std::string::npos || line.find(" " + flag + "=") != std::string::npos;
      EXPECT_TRUE(uses) << flag << ": " << line;
      ++explained;
      flag.clear();
    }
  }
  EXPECT_TRUE(flag.empty()) << flag << " has no example";
  EXPECT_GT(flags, 40u);
  EXPECT_EQ(explained, flags);
  for (const char* set : {"Usage of snapshot:", "Usage of watch:", "Usage of serve:", "Usage of history:",
                          "Usage of service install:", "Usage of service run:"}) {
    EXPECT_NE(help.out.find(set), std::string::npos) << set;
  }
}

// The real program watching the real machine: a listener this test opens on every
// interface stands out, and its closing follows.
TEST(ConsoleTable, RealWatchOverRealSockets) {
  auto listener = ostrel::testing::TestSocket::tcpListener("0.0.0.0");
  const std::string port = std::to_string(listener.port());
  listener.close();
  ostrel::testing::RunningProgram watch(
      {OSTREL_SERVICE_BIN, "watch", "-table", "-interval", "100ms", "-kernel-events=false", "-port", port});
  // The first capture is only the reference: the watch says how it watches once it has it.
  ASSERT_NE(watch.awaitStderrLine(15s).find('\n'), std::string::npos) << "the watch never said how it watches";
  auto reopened = ostrel::testing::TestSocket::tcpListener("0.0.0.0", listener.port());
  auto next = [&] { return watch.readLine(10s).value_or(""); };
  // "! 09:30:01 + tcp 0.0.0.0:PORT ... → * ... LISTENING PID NAME": the time of day is
  // the only part not known beforehand.
  auto expectLine = [&](const std::string& line, const std::string& start, const std::string& rest) {
    ASSERT_GE(line.size(), 11u) << watch.stderrText();
    std::string time = line.substr(2, 8);
    EXPECT_TRUE(time[2] == ':' && time[5] == ':' && std::isdigit(static_cast<unsigned char>(time[0])) != 0) << line;
    EXPECT_EQ(line.substr(0, 2), start) << line;
    std::string after = line.substr(10);
    std::string tail = " " + std::to_string(::getpid()) + " ";
    EXPECT_TRUE(after.starts_with(rest)) << line;
    EXPECT_NE(after.find(" LISTENING   " + tail.substr(1)), std::string::npos) << line;
  };
  const std::string opened = next();
  expectLine(opened, "! ", " + tcp 0.0.0.0:" + port + " ");
  EXPECT_NE(opened.find(" \u2192 * "), std::string::npos) << opened;
  reopened.close();
  const std::string closed = next();
  expectLine(closed, "  ", " - tcp 0.0.0.0:" + port + " ");
}

}  // namespace
