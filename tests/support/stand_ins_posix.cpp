#include "support/stand_ins_posix.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace ostrel::testing {
namespace {

namespace fs = std::filesystem;

// Call n plays the files <program>.<n>.out/.err/.exit/.hang that exist.
constexpr const char* kScript = R"sh(#!/bin/sh
dir=$(dirname "$0")
name=$(basename "$0")
# Calls may run at once: each takes its number under a lock of its own.
until mkdir "$dir/$name.lock" 2>/dev/null; do sleep 0.01; done
n=$(( $(cat "$dir/$name.count" 2>/dev/null || echo 0) + 1 ))
echo "$n" > "$dir/$name.count"
printf '%s\n' "$#" "$@" >> "$dir/$name.calls"
rmdir "$dir/$name.lock"
step="$dir/$name.$n"
[ -f "$step.out" ] && cat "$step.out"
[ -f "$step.err" ] && cat "$step.err" >&2
[ -f "$step.list-fds" ] && ls -l /proc/self/fd > "$step.fds"
if [ -f "$step.hang" ]; then
  sleep 600 &
  echo "$$ $!" > "$step.pids.tmp"
  mv "$step.pids.tmp" "$step.pids"
  wait
fi
exit "$(cat "$step.exit" 2>/dev/null || echo 0)"
)sh";

// Replaces any existing content, and throws if the file cannot be opened or written.
void writeFile(const fs::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// A missing file reads as an empty string, which callers take as no count, no calls, no
// descriptors or no process.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

StandIns::StandIns() {
  std::random_device random;
  // A random number in the name makes it unlikely that separate test processes share a directory.
  fs::path dir = fs::temp_directory_path() / ("ostrel-stand-ins-" + std::to_string(random()));
  fs::create_directories(dir);
  dir_ = dir.string();
  for (const auto& program : programs_) {
    writeFile(dir / program, kScript);
    // Mode 0755 lets the scripts run when found on the search path.
    chmod((dir / program).c_str(), 0755);
  }
}

StandIns::~StandIns() {
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

std::string StandIns::searchPath() const {
  const char* path = std::getenv("PATH");
  // When PATH is unset, a fixed fallback follows the directory.
  return dir_ + ":" + (path ? path : "/usr/bin:/bin");
}

void StandIns::reset() {
  for (const auto& entry : fs::directory_iterator(dir_)) {
    bool program = false;
    // Only the scripts survive; counts, call logs, step files, pid and descriptor files all go.
    for (const auto& p : programs_) program = program || entry.path().filename() == p;
    if (!program) fs::remove(entry.path());
  }
}

void StandIns::script(const std::string& program, std::vector<Step> steps) {
  int done = 0;
  // Numbering continues after calls already made: with 2 recorded, the steps become .3, .4 and so
  // on. The count's trailing newline does not disturb stoi.
  std::string count = readFile(fs::path(dir_) / (program + ".count"));
  if (!count.empty()) done = std::stoi(count);
  for (size_t i = 0; i < steps.size(); ++i) {
    fs::path base = fs::path(dir_) / (program + "." + std::to_string(done + 1 + static_cast<int>(i)));
    const Step& s = steps[i];
    // Only non-default fields get a file, since the script treats a missing file as print nothing,
    // exit 0, no hang.
    if (!s.out.empty()) writeFile(base.string() + ".out", s.out);
    if (!s.err.empty()) writeFile(base.string() + ".err", s.err);
    if (s.exit != 0) writeFile(base.string() + ".exit", std::to_string(s.exit));
    if (s.hang) writeFile(base.string() + ".hang", "");
    if (s.listDescriptors) writeFile(base.string() + ".list-fds", "");
  }
}

std::vector<std::vector<std::string>> StandIns::calls(const std::string& program) const {
  std::istringstream in(readFile(fs::path(dir_) / (program + ".calls")));
  std::vector<std::vector<std::string>> calls;
  std::string line;
  while (std::getline(in, line)) {
    // Each record is a count line followed by that many argument lines, so a call with a and b is
    // logged as 2, a, b.
    int count = std::stoi(line);
    std::vector<std::string> args;
    for (int i = 0; i < count && std::getline(in, line); ++i) args.push_back(line);
    calls.push_back(std::move(args));
  }
  return calls;
}

std::optional<std::vector<pid_t>> StandIns::hungProcesses(const std::string& program, int call) const {
  fs::path file = fs::path(dir_) / (program + "." + std::to_string(call) + ".pids");
  // The script writes .pids.tmp and then renames it, so the file only appears complete. Its
  // absence means the call has not reached its hang.
  if (!fs::exists(file)) return std::nullopt;
  std::istringstream in(readFile(file));
  std::vector<pid_t> pids;
  pid_t pid;
  while (in >> pid) pids.push_back(pid);
  return pids;
}

std::map<int, std::string> StandIns::descriptors(const std::string& program, int call) const {
  std::istringstream in(readFile(fs::path(dir_) / (program + "." + std::to_string(call) + ".fds")));
  std::map<int, std::string> found;
  std::string line;
  while (std::getline(in, line)) {
    // "lrwx------ 1 root root 64 Dec 15 21:00 3 -> socket:[12345]"
    size_t arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    // The descriptor number is the last field before the arrow, e.g. 3 in "... 21:00 3 ->
    // socket:[12345]". It maps to the text after the arrow.
    size_t number = line.rfind(' ', arrow - 1);
    found[std::stoi(line.substr(number + 1, arrow - number - 1))] = line.substr(arrow + 4);
  }
  return found;
}

bool processRunning(pid_t pid) {
  // A missing /proc entry reads as empty, meaning the process is gone.
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return false;
  // "pid (comm) S ...": the state follows the last parenthesis.
  size_t close = stat.rfind(')');
  // The last ')' is used because the command name may itself contain one. The state letter is two
  // characters past it, and Z or X count as not running.
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' && stat[close + 2] != 'X';
}

bool processEnds(pid_t pid, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (processRunning(pid)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // Polls every 10 ms until the deadline passes.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace ostrel::testing
