// A client for tests that need a program of its own.
//
//   ostrel-test-client PORT METHOD TARGET [BODY [HEADER...]]
//     One HTTP request to the engine on 127.0.0.1, for tests that must send it as
//     another account (started through setpriv). Prints the status, then a line per
//     header, an empty line and the body; exits 1 when no answer came.
//   ostrel-test-client repeat N PORT METHOD TARGET [BODY]
//     The same request N times, each on a connection of its own, as a flood would;
//     prints how many answers had each status ("403 2000").
//   ostrel-test-client hold
//     Opens a TCP listener and a UDP socket on 127.0.0.1, prints "ports TCP UDP" and
//     holds them until it is killed: a process whose sockets the capture must name,
//     run from a file that may be deleted, or killed in the middle of a capture.
//   ostrel-test-client hold-without-main
//     The same, but its main thread ends first and a second thread holds them: a
//     process whose first thread is a zombie while the process runs on. It prints only
//     once the main thread has ended.

#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <string>
#include <thread>

#include "support/http_client_posix.h"
#include "support/sockets_posix.h"

namespace {

int holdSockets() {
  auto tcp = ostrel::testing::TestSocket::tcpListener("127.0.0.1");
  auto udp = ostrel::testing::TestSocket::udp("127.0.0.1");
  std::cout << "ports " << tcp.port() << " " << udp.port() << std::endl;
  for (;;) ::pause();
}

int repeat(int argc, char** argv) {
  int n = std::stoi(argv[2]);
  int port = std::stoi(argv[3]);
  std::string body = argc > 6 ? argv[6] : "";
  std::map<int, int> statuses;
  for (int i = 0; i < n; ++i) {
    try {
      ++statuses[ostrel::testing::httpRequest(port, argv[4], argv[5], {}, body).status];
    } catch (const std::exception&) {
      ++statuses[0];
    }
  }
  for (const auto& [status, count] : statuses) std::cout << status << " " << count << "\n";
  return 0;
}

// The state letter of the process's first thread, from /proc/PID/stat (after the name
// in parentheses).
char firstThreadState() {
  std::ifstream stat("/proc/" + std::to_string(::getpid()) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
}

int holdSocketsWithoutMain() {
  std::thread([] {
    // Made here, so that they outlive the main thread's stack.
    auto tcp = ostrel::testing::TestSocket::tcpListener("127.0.0.1");
    auto udp = ostrel::testing::TestSocket::udp("127.0.0.1");
    while (firstThreadState() != 'Z') std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::cout << "ports " << tcp.port() << " " << udp.port() << std::endl;
    for (;;) ::pause();
  }).detach();
  ::pthread_exit(nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "hold") return holdSockets();
  if (argc >= 6 && std::string(argv[1]) == "repeat") return repeat(argc, argv);
  if (argc == 2 && std::string(argv[1]) == "hold-without-main") return holdSocketsWithoutMain();
  if (argc < 4) {
    std::cerr << "usage: ostrel-test-client PORT METHOD TARGET [BODY [HEADER...]]\n";
    return 2;
  }
  int port = std::stoi(argv[1]);
  std::string body = argc > 4 ? argv[4] : "";
  std::vector<std::string> headers(argv + std::min(argc, 5), argv + argc);
  try {
    auto reply = ostrel::testing::httpRequest(port, argv[2], argv[3], headers, body);
    std::cout << reply.status << "\n";
    for (const auto& [name, value] : reply.headers) std::cout << name << ": " << value << "\n";
    std::cout << "\n" << reply.body;
    std::cout << "pid " << ::getpid() << "\n";
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  return 0;
}
