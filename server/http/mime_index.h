// The MIME map and the index a static-file request finds its type in. The map
// keeps extensions as they were given (management stores a caller's letter
// case, the file reader upper-cases), so the index folds ASCII case once per
// published snapshot instead of once per row per request.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>

namespace server {

// Keyed by the extension with its dot; the file reader upper-cases it (".GIF").
using MimeMap = std::map<std::string, std::string>;

// Each extension of one MimeMap under ASCII case folding, to the type of the
// first row (in the map's order) that folds to it. It holds views of that
// map's rows: built for a map that then stays unchanged for the index's life
// (a published snapshot's). A copy starts empty (its views would name another
// map's rows), and all indexes compare equal, so snapshots compare by their
// settings only.
class MimeIndex {
 public:
  MimeIndex() = default;
  MimeIndex(const MimeIndex&) noexcept {}
  MimeIndex& operator=(const MimeIndex&) noexcept;
  bool operator==(const MimeIndex&) const { return true; }

  // Replaces the index with one of `map`'s rows.
  void Build(const MimeMap& map);
  void Build(const MimeMap&&) = delete;  // its rows would die before the index
  // Whether the index was last built for `map` (this very object).
  bool Indexes(const MimeMap& map) const { return source_ == &map; }

  // The type of `extension` (dot included) without regard to ASCII case;
  // nullptr when no row has it.
  const std::string* Find(std::string_view extension) const;

 private:
  struct FoldedHash {
    size_t operator()(std::string_view s) const noexcept;
  };
  struct FoldedEqual {
    bool operator()(std::string_view a, std::string_view b) const noexcept;
  };

  std::unordered_map<std::string_view, const std::string*, FoldedHash, FoldedEqual> types_;
  const MimeMap* source_ = nullptr;
};

}  // namespace server
