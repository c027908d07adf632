// A small Windows program the tests start as a real child process:
//   args A B …   prints every argument after "args" as the hex of its UTF-8 bytes, one
//                line each, as the system's own splitter (CommandLineToArgvW) read them
//   exit N       writes 300000 bytes to each of standard output and error, then a line,
//                and exits with N
//   hang         starts a copy of itself that sleeps (holding the same output), prints
//                both process ids on one line and sleeps
//   sleep        sleeps
//   udp          binds a UDP port of 127.0.0.1 and reads from it once (so that this
//                process, not only the wineserver, holds its descriptor), prints
//                "PID PORT" and sleeps
//   http PORT REQUEST
//                sends REQUEST (the whole text of an HTTP request, with "\n" written
//                as "\\n") to 127.0.0.1:PORT, prints "pid PID", a newline and the
//                answer up to the server's close: a Windows client of the engine

#include <winsock2.h>
// windows.h after winsock2.h, or it brings in the old winsock.h.
#include <windows.h>
#include <ws2tcpip.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using SplitFn = LPWSTR*(WINAPI*)(LPCWSTR, int*);

void writeAll(HANDLE out, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    DWORD n = 0;
    if (!WriteFile(out, text.data() + done, static_cast<DWORD>(text.size() - done), &n, nullptr) || n == 0) return;
    done += n;
  }
}

std::string utf8(const wchar_t* text) {
  int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(size > 0 ? size - 1 : 0, '\0');
  if (size > 1) WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
  return out;
}

int printArguments() {
  HMODULE shell = LoadLibraryW(L"shell32.dll");
  auto split = reinterpret_cast<SplitFn>(reinterpret_cast<void (*)()>(GetProcAddress(shell, "CommandLineToArgvW")));
  if (split == nullptr) return 90;
  int count = 0;
  LPWSTR* argv = split(GetCommandLineW(), &count);
  std::string lines;
  static const char kHex[] = "0123456789abcdef";
  for (int i = 2; i < count; ++i) {
    for (unsigned char c : utf8(argv[i])) {
      lines += kHex[c >> 4];
      lines += kHex[c & 15];
    }
    lines += '\n';
  }
  LocalFree(argv);
  writeAll(GetStdHandle(STD_OUTPUT_HANDLE), lines);
  return 0;
}

int exitWith(int code) {
  writeAll(GetStdHandle(STD_OUTPUT_HANDLE), std::string(300000, 'o') + "done\n");
  writeAll(GetStdHandle(STD_ERROR_HANDLE), std::string(300000, 'e'));
  return code;
}

int hang() {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring line = L"\"" + std::wstring(self) + L"\" sleep";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(self, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &info)) return 91;
  writeAll(GetStdHandle(STD_OUTPUT_HANDLE),
           std::to_string(GetCurrentProcessId()) + " " + std::to_string(info.dwProcessId) + "\n");
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  Sleep(INFINITE);
  return 0;
}

int bindUdpAndWait() {
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return 92;
  SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (s == INVALID_SOCKET || bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 93;
  u_long nonBlocking = 1;
  ioctlsocket(s, FIONBIO, &nonBlocking);
  char byte = 0;
  recv(s, &byte, 1, 0);  // nothing to read: it only makes Wine hand this process the socket
  int length = sizeof address;
  getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
  writeAll(GetStdHandle(STD_OUTPUT_HANDLE),
           std::to_string(GetCurrentProcessId()) + " " + std::to_string(ntohs(address.sin_port)) + "\n");
  Sleep(INFINITE);
  return 0;
}

std::string unescapeNewlines(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'n') {
      out += '\n';
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

int httpRequest(int port, const std::string& request) {
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return 94;
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<u_short>(port));
  if (s == INVALID_SOCKET || connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 95;
  std::string text = unescapeNewlines(request);
  size_t sent = 0;
  while (sent < text.size()) {
    int n = send(s, text.data() + sent, static_cast<int>(text.size() - sent), 0);
    if (n <= 0) return 96;
    sent += static_cast<size_t>(n);
  }
  std::string answer = "pid " + std::to_string(GetCurrentProcessId()) + "\n";
  char buffer[4096];
  for (;;) {
    int n = recv(s, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    answer.append(buffer, static_cast<size_t>(n));
  }
  closesocket(s);
  writeAll(GetStdHandle(STD_OUTPUT_HANDLE), answer);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "args") return printArguments();
  if (mode == "exit" && argc > 2) return exitWith(std::atoi(argv[2]));
  if (mode == "hang") return hang();
  if (mode == "sleep") {
    Sleep(INFINITE);
    return 0;
  }
  if (mode == "udp") return bindUdpAndWait();
  if (mode == "http" && argc > 3) return httpRequest(std::atoi(argv[2]), argv[3]);
  std::fputs("usage: ostrel-test-child args|exit N|hang|sleep|udp|http PORT REQUEST\n", stderr);
  return 2;
}
