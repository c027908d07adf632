// The quoting against the system's own splitter, CommandLineToArgvW.

#include <gtest/gtest.h>
#include <windows.h>

#include <random>

#include "base/utf16.h"
#include "base/windows_command_line.h"

namespace ostrel::base {
namespace {

using SplitFn = LPWSTR*(WINAPI*)(LPCWSTR, int*);

TEST(JoinWindowsCommandLine, TheSystemsSplitterGivesBackTheSameArguments) {
  HMODULE shell = LoadLibraryW(L"shell32.dll");
  ASSERT_NE(shell, nullptr);
  auto split = reinterpret_cast<SplitFn>(reinterpret_cast<void*>(GetProcAddress(shell, "CommandLineToArgvW")));
  ASSERT_NE(split, nullptr);

  std::mt19937 random(7);
  const std::string alphabet = "ab\\\" \t\xc3\xa9";
  for (int round = 0; round < 500; ++round) {
    std::vector<std::string> args(1 + random() % 3);
    for (auto& arg : args) {
      const size_t length = random() % 6;
      for (size_t i = 0; i < length; ++i) {
        const size_t pick = random() % (alphabet.size() - 1);
        // The two bytes of the é stay together.
        arg += pick == alphabet.size() - 2 ? alphabet.substr(pick, 2) : alphabet.substr(pick, 1);
      }
    }
    // The program name has rules of its own; a plain one keeps them out of the way.
    const std::string line = "prog.exe " + joinWindowsCommandLine(args);
    int count = 0;
    LPWSTR* argv = split(wideFromUtf8(line).c_str(), &count);
    ASSERT_NE(argv, nullptr);
    std::vector<std::string> back;
    for (int i = 1; i < count; ++i) back.push_back(utf8FromWide(argv[i]));
    LocalFree(argv);
    ASSERT_EQ(back, args) << line;
  }
  FreeLibrary(shell);
}

}  // namespace
}  // namespace ostrel::base
