/*
 * Small helpers for tests. They make a per-test temporary folder, read and write whole files in
 * binary, set a file's times to kFileTime, make repeatable pseudo-random bytes, run a shell
 * command while keeping what it prints, and read a kB field of a process from /proc.
 */
#include "server/http/testing/test_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace server_testing {

namespace fs = std::filesystem;

fs::path FreshTestDir(const std::string& prefix) {
  // A parameterised test's name holds a '/': kept, it would make a nested
  // folder whose parent nobody removes.
  std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  std::replace(name.begin(), name.end(), '/', '_');
  // The pid keeps test processes that run at once apart: prefix "svc", pid 4242 and test "Get/1"
  // give "svc-4242-Get_1" under the temporary folder.
  const fs::path dir =
      fs::temp_directory_path() / (prefix + "-" + std::to_string(getpid()) + "-" + name);
  // Leftovers from an earlier run under the same name are removed first, so each test starts with
  // an empty folder.
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

void SetFileTime(const fs::path& p) {
  // Access and modification time both become kFileTime seconds with zero nanoseconds; a failing
  // call fails the test and returns from this helper.
  const timespec times[2] = {{kFileTime, 0}, {kFileTime, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
}

std::string Pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  // The same n and seed always give the same bytes; each byte is bits 16 to 23 of the state after
  // its update.
  uint32_t x = seed * 2654435761u + 1;
  for (char& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 16);
  }
  return s;
}

std::string RunCommand(const std::string& command, int* status) {
  std::string printed;
  FILE* out = popen(command.c_str(), "r");
  if (!out) {
    *status = -1;
    return printed;
  }
  char chunk[512];
  while (size_t n = fread(chunk, 1, sizeof chunk, out)) printed.append(chunk, n);
  *status = pclose(out);
  return printed;
}

long MemoryKb(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    // Only a line that starts with the field name and a colon matches: "VmRSS:   1234 kB" gives
    // 1234, because stol skips the spaces and stops at " kB". No match gives -1.
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

}  // namespace server_testing
