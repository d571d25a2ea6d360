#include "server/http/mime_index.h"

#include <cstdint>

#include "platform/text/text.h"

namespace server {

MimeIndex& MimeIndex::operator=(const MimeIndex& other) noexcept {
  if (this != &other) {
    types_.clear();
    source_ = nullptr;
  }
  return *this;
}

void MimeIndex::Build(const MimeMap& map) {
  types_.clear();
  types_.reserve(map.size());
  // emplace keeps what is there: the first row of a folded extension stays.
  for (const auto& [extension, type] : map) types_.emplace(extension, &type);
  source_ = &map;
}

const std::string* MimeIndex::Find(std::string_view extension) const {
  const auto it = types_.find(extension);
  return it == types_.end() ? nullptr : it->second;
}

size_t MimeIndex::FoldedHash::operator()(std::string_view s) const noexcept {
  // FNV-1a over the folded bytes: extensions are short, and equal under
  // folding must mean equal here.
  uint64_t h = 14695981039346656037ull;
  for (char c : s) {
    h ^= static_cast<unsigned char>(text::AsciiToLower(c));
    h *= 1099511628211ull;
  }
  return static_cast<size_t>(h);
}

bool MimeIndex::FoldedEqual::operator()(std::string_view a, std::string_view b) const noexcept {
  return text::AsciiIEquals(a, b);
}

}  // namespace server
