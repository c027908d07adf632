#pragma once
// How the C++ benchmarks read their flags ("--name=value") and say what is wrong, each
// message named after the program that gives up.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::bench {

struct Program {
  const char* name;   // "ostrel-bench-capture"
  const char* usage;  // the flags, after the name

  [[noreturn]] void fail(const std::string& message) const {
    std::fprintf(stderr, "%s: %s\n", name, message.c_str());
    std::exit(1);
  }

  [[noreturn]] void usageError(const std::string& message) const {
    std::fprintf(stderr, "%s: %s\nusage: %s %s\n", name, message.c_str(), name, usage);
    std::exit(2);
  }

  // A whole number from 1 to `most` as the value of `flag`; a usage error otherwise.
  int positiveNumber(std::string_view text, std::string_view flag, long most) const {
    char* end = nullptr;
    const std::string copy(text);
    errno = 0;
    const long v = std::strtol(copy.c_str(), &end, 10);
    if (copy.empty() || *end != '\0' || errno != 0 || v < 1 || v > most) {
      usageError(std::string(flag) + " needs a whole number from 1 to " + std::to_string(most) + ", not \"" + copy +
                 "\"");
    }
    return static_cast<int>(v);
  }
};

// The value of "--flag=value" when arg is that flag.
inline std::optional<std::string_view> flagValue(std::string_view arg, std::string_view flag) {
  if (!arg.starts_with(flag) || arg.size() <= flag.size() || arg[flag.size()] != '=') return std::nullopt;
  return arg.substr(flag.size() + 1);
}

}  // namespace ostrel::bench
