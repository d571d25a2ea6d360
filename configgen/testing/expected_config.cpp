/*
 * Produces the text a test expects for the default configuration by reading the hand-written
 * fixture and putting the directory text in place of each "@D@" mark.
 */
#include "configgen/testing/expected_config.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace configgen_testing {

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string ExpectedConfig(std::string_view directory_text) {
  std::string text = ReadWholeFile(QV_CONFIG_FIXTURE);
  EXPECT_FALSE(text.empty()) << "cannot read " << QV_CONFIG_FIXTURE;
  static constexpr std::string_view kMark = "@D@";
  for (size_t at = text.find(kMark); at != std::string::npos;
       at = text.find(kMark, at + directory_text.size())) {
    text.replace(at, kMark.size(), directory_text);
  }
  return text;
}

}  // namespace configgen_testing
