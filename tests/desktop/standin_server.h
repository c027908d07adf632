#pragma once
// A scripted stand-in for the engine, for what a real engine will not do on demand:
// answer 403 or 500, send a body over 8 MiB, stop a stream mid-line, stop answering.
// It listens on a free loopback port, serves each connection on its own thread and
// records every request it reads.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace ostrel::testing {

struct SeenRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The first value of a header, any letter case; "" when absent.
  std::string header(const std::string& name) const;
  bool has(const std::string& name) const;
};

class StandInServer {
 public:
  class Connection {
   public:
    // False once the peer has gone.
    bool send(const std::string& bytes);
    // A complete answer with Content-Length; the connection closes afterwards.
    void reply(int status, const std::string& body, const std::string& contentType = "application/json",
               const std::vector<std::string>& extraHeaderLines = {});
    // Waits until the server stops or the peer hangs up; true when the peer did.
    bool waitForHangUp(std::chrono::milliseconds limit);

   private:
    friend class StandInServer;
    Connection(int fd, StandInServer& server) : fd_(fd), server_(server) {}
    int fd_;
    StandInServer& server_;
  };

  using Script = std::function<void(const SeenRequest&, Connection&)>;

  // Listens on the port given, or on a free one when it is 0.
  explicit StandInServer(Script script, int port = 0);
  ~StandInServer();
  StandInServer(const StandInServer&) = delete;
  StandInServer& operator=(const StandInServer&) = delete;

  int port() const { return port_; }
  std::string baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::vector<SeenRequest> requests();
  // How many requests had this target.
  size_t count(const std::string& target);
  // Stops accepting; later connections are refused.
  void stop();

 private:
  void acceptLoop();
  void serve(int fd);

  Script script_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::condition_variable stopped_;
  std::vector<SeenRequest> seen_;
  std::vector<std::thread> workers_;
  std::vector<int> open_;
};

}  // namespace ostrel::testing
