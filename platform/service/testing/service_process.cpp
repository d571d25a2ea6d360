/*
 * Test-fixture helpers that run a copied service program as a child process. SetUp gives each test
 * a fresh directory with the copy, clears the event log named by QUORVEL_EVENTLOG_FILE and
 * unregisters the identity; TearDown kills any process left in pid_ and undoes the rest. Spawn
 * builds the child's environment from the parent's, with the service name, registry and extra
 * variables replaced, and Wait or Run collect its exit status. Tests follow progress through the
 * event log lines and through the lock file of a class's socket.
 */
#include "platform/service/testing/service_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/com/remote/remote.h"

extern char** environ;

namespace service_testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void ServiceProcessTest::SetUp() {
  // The name, pid and test name keep concurrent test binaries and consecutive tests from sharing a
  // directory.
  dir_ = fs::temp_directory_path() /
         (name_ + "-" + std::to_string(getpid()) + "-" +
          ::testing::UnitTest::GetInstance()->current_test_info()->name());
  fs::remove_all(dir_);
  fs::create_directories(dir_);
  exe_ = dir_ / name_;
  fs::copy_file(program_, exe_);
  const char* log = std::getenv("QUORVEL_EVENTLOG_FILE");
  // ASSERT returns from SetUp at once, so a missing log variable stops the test before anything is
  // unregistered.
  ASSERT_NE(log, nullptr);
  event_log_ = log;
  fs::remove(event_log_);
  ASSERT_EQ(service::UnregisterServer(identity_), S_OK);
}

void ServiceProcessTest::TearDown() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    // Reaps the killed child so no zombie outlives the test.
    waitpid(pid_, nullptr, 0);
  }
  EXPECT_EQ(service::UnregisterServer(identity_), S_OK);
  fs::remove_all(dir_);
}

pid_t ServiceProcessTest::Spawn(const fs::path& exe, const std::vector<std::string>& args,
                                const std::optional<std::string>& service_name,
                                const std::optional<std::string>& registry,
                                const std::vector<std::string>& extra_env) const {
  auto replaced = [&](const std::string& var) {
    for (const std::string& e : extra_env) {
      const size_t eq = e.find('=');
      // Compares up to and including '='. "QUORVEL_X=1" replaces "QUORVEL_X=old" but not
      // "QUORVEL_XY=old".
      if (eq != std::string::npos && var.compare(0, eq + 1, e, 0, eq + 1) == 0) return true;
    }
    return false;
  };
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string var(*e);
    // Always dropped from the inherited set and added back below only when a service name is
    // given.
    if (var.rfind("QUORVEL_SERVICE_NAME=", 0) == 0) continue;
    if (registry && var.rfind("QUORVEL_REGISTRY=", 0) == 0) continue;
    if (replaced(var)) continue;
    env.push_back(var);
  }
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  if (service_name) env.push_back("QUORVEL_SERVICE_NAME=" + *service_name);
  if (registry) env.push_back("QUORVEL_REGISTRY=" + *registry);
  std::vector<char*> envp;
  // Pointers into env's strings, valid until posix_spawn returns because env outlives that call.
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> arg_strings{exe.string()};
  arg_strings.insert(arg_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : arg_strings) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string out = (dir_ / "stdout.txt").string();
  // Appended, so every child spawned in one test shares stdout.txt; stderr stays the test's own.
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  pid_t pid = -1;
  // Uses the exact path with no PATH search.
  const int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(rc, 0);
  return rc == 0 ? pid : -1;
}

int ServiceProcessTest::Wait(pid_t pid, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t r = waitpid(pid, &status, WNOHANG);
    // A child killed by a signal maps to 128 plus its number, e.g. SIGKILL gives 137.
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // On timeout the child is killed and reaped so it cannot run on into later tests.
    if (std::chrono::steady_clock::now() > end) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      return -1;
    }
    std::this_thread::sleep_for(20ms);
  }
}

int ServiceProcessTest::Run(const std::vector<std::string>& args) const {
  // No service name is passed, so the program runs outside the dispatcher to its end.
  return Wait(Spawn(exe_, args, std::nullopt), 60s);
}

std::vector<std::string> ServiceProcessTest::EventLines() const {
  std::vector<std::string> lines;
  std::ifstream in(event_log_, std::ios::binary);
  // Rereads the whole log on each call; lines are split at '\n'.
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

bool ServiceProcessTest::WaitForEvent(const std::string& line,
                                      std::chrono::milliseconds limit) const {
  const auto end = std::chrono::steady_clock::now() + limit;
  // Checks at least once even when limit is zero, polling every 20 ms.
  do {
    for (const std::string& l : EventLines()) {
      if (l == line) return true;
    }
    std::this_thread::sleep_for(20ms);
  } while (std::chrono::steady_clock::now() < end);
  return false;
}

bool ServiceProcessTest::WaitUntilClassIsFree(REFCLSID clsid, std::chrono::milliseconds limit) {
  const std::string lock = com::remote::ClassSocketPath(clsid) + ".lock";
  const auto end = std::chrono::steady_clock::now() + limit;
  do {
    const int fd = open(lock.c_str(), O_RDWR | O_CLOEXEC);
    // No lock file means no server ever claimed the class here.
    if (fd < 0) return true;
    // A serving process holds this lock, so a non-blocking exclusive lock succeeds only when none
    // does. Closing the descriptor releases the probe's lock at once.
    const bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
    close(fd);
    if (free) return true;
    std::this_thread::sleep_for(50ms);
  } while (std::chrono::steady_clock::now() < end);
  return false;
}

}  // namespace service_testing
