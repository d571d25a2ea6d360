// A test environment of registered components: a registry and event log of
// the test binary's own in a fresh temporary folder, the component libraries
// registered into it with the regcomp program (QV_REGCOMP), and the thread's
// apartment entered. Given to AddGlobalTestEnvironment, or set up and torn
// down by one test.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "platform/com/activation.h"
#include "platform/text/text.h"

#ifndef QV_REGCOMP
#error "QV_REGCOMP names the regcomp program: define it for the test target"
#endif

namespace com::testing {

class ComponentEnvironment : public ::testing::Environment {
 public:
  explicit ComponentEnvironment(std::initializer_list<const char*> components)
      : components_(components) {}

  void SetUp() override {
    std::string dir = (std::filesystem::temp_directory_path() / "qvcomponents.XXXXXX").string();
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    dir_ = dir;
    setenv("QUORVEL_REGISTRY", (dir + "/registry").c_str(), 1);
    setenv("QUORVEL_EVENTLOG_FILE", (dir + "/events.txt").c_str(), 1);
    for (const char* component : components_) {
      Register(component);
      if (::testing::Test::HasFatalFailure()) return;
    }
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    entered_ = true;
  }
  void TearDown() override {
    if (entered_) CoUninitialize();
    entered_ = false;
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }

  // The temporary folder, for files of the test's own.
  const std::string& Dir() const { return dir_; }
  // What was written to the event log so far.
  std::string EventLog() const {
    std::ifstream in(dir_ + "/events.txt");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 protected:
  // Registers one more component library into the registry.
  static void Register(const char* component) {
    const std::string command = text::Format("%s -s %s >/dev/null", QV_REGCOMP, component);
    ASSERT_EQ(system(command.c_str()), 0) << component;
  }

 private:
  std::vector<const char*> components_;
  std::string dir_;
  bool entered_ = false;
};

}  // namespace com::testing
