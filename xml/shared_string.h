// SharedString: an immutable UTF-16 string that copies by reference. Trees
// hold namespace URIs, local names and prefixes this way, so one copy of a
// name serves every node that carries it, and no node's memory depends on how
// long the names it inherits are. StringInterner hands out one SharedString
// per distinct text.
#pragma once

#include <array>
#include <atomic>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "xml/namespaces.h"

namespace xml {

class SharedString {
 public:
  SharedString() = default;
  // Implicit: names used to be plain strings, and callers still pass them.
  SharedString(std::u16string text) : rep_(text.empty() ? nullptr : new Rep(std::move(text))) {}
  SharedString(std::u16string_view text) : SharedString(std::u16string(text)) {}
  SharedString(const char16_t* text) : SharedString(std::u16string_view(text)) {}
  SharedString(const SharedString& other) noexcept : rep_(other.rep_) {
    if (rep_) rep_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  SharedString(SharedString&& other) noexcept : rep_(std::exchange(other.rep_, nullptr)) {}
  // Assigning the text a holder already shares costs nothing: trees and
  // records reassign the same few names element after element.
  SharedString& operator=(const SharedString& other) noexcept {
    if (rep_ != other.rep_) SharedString(other).Swap(*this);
    return *this;
  }
  SharedString& operator=(SharedString&& other) noexcept {
    if (rep_ != other.rep_) SharedString(std::move(other)).Swap(*this);
    return *this;
  }
  void Swap(SharedString& other) noexcept { std::swap(rep_, other.rep_); }
  ~SharedString() {
    if (rep_ && rep_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete rep_;
  }

  // The text; the empty string lives in no object of its own.
  const std::u16string& str() const { return rep_ ? rep_->text : Empty(); }
  operator const std::u16string&() const { return str(); }
  operator std::u16string_view() const { return str(); }
  bool empty() const { return !rep_; }
  size_t size() const { return str().size(); }

  friend bool operator==(const SharedString& a, const SharedString& b) {
    return a.rep_ == b.rep_ || SameText(a.str(), b.str());
  }
  friend bool operator==(const SharedString& a, std::u16string_view b) {
    return SameText(a.str(), b);
  }
  friend bool operator==(const SharedString& a, const char16_t* b) {
    return SameText(a.str(), std::u16string_view(b));
  }
  friend std::strong_ordering operator<=>(const SharedString& a, const SharedString& b) {
    return std::u16string_view(a.str()) <=> std::u16string_view(b.str());
  }
  friend std::strong_ordering operator<=>(const SharedString& a, std::u16string_view b) {
    return std::u16string_view(a.str()) <=> b;
  }

 private:
  static const std::u16string& Empty() {
    static const std::u16string empty;
    return empty;
  }

  // One pointer per holder, not a shared_ptr's two: records hold many names.
  struct Rep {
    explicit Rep(std::u16string t) : text(std::move(t)) {}
    std::atomic<size_t> refs{1};  // holders may sit on several threads
    const std::u16string text;
  };
  Rep* rep_ = nullptr;  // null: empty
};

// One SharedString per distinct text for as long as the interner lives; its
// memory is that of the distinct texts, however often each is asked for.
//
// Each thread also keeps the short texts it has interned, up to a bound, for
// the interners it runs later: the names of one kind of document (envelope
// URIs, element names) come back parse after parse, and are then shared
// rather than made again. A text is kept either there or in the interner, so
// within one thread an interner still hands out one string per text.
class StringInterner {
 public:
  // Texts up to this long, this many per thread, are kept between interners.
  static constexpr size_t kMaxKeptLength = 64;
  static constexpr size_t kMaxKeptTexts = 256;

  // The string stays valid until the next call.
  const SharedString& Intern(std::u16string_view text) {
    if (text.empty()) return kEmpty;
    // A document names the same few things element after element: they are
    // found again here without hashing the whole text.
    // Two slots per hash, the newer first, so that two names of one document
    // that hash alike do not keep evicting each other.
    const size_t pair = RecentSlot(text) & ~size_t{1};
    SharedString& newer = recent_[pair];
    if (SameText(newer.str(), text)) return newer;
    SharedString& older = recent_[pair + 1];
    if (SameText(older.str(), text)) {
      std::swap(newer, older);
      return newer;
    }
    older = std::move(newer);
    newer = Find(text);
    return newer;
  }

  // For trees built by code, which name the same few things message after
  // message: the thread's kept string of a short text (kept now if there is
  // room), else a new one.
  static SharedString Share(std::u16string_view text) {
    if (text.empty()) return {};
    bool kept = false;
    return Kept(KeptTexts(), text, &kept);
  }
  // Drops every string of its own (trees keep theirs) and the table's space.
  void Reset() {
    strings_ = Table();
    // Slot by slot: most are empty after a small document, and assigning a
    // fresh array would build and move all of them.
    for (SharedString& slot : recent_) {
      if (!slot.empty()) slot = SharedString();
    }
  }

  // The texts this thread keeps for its interners.
  static size_t KeptTextCountForTest() { return KeptTexts().size(); }

 private:
  using Table = std::unordered_map<std::u16string_view, SharedString>;
  static constexpr size_t kRecentSlots = 64;

  // The thread's slots outlive each interner and see every name its
  // documents use, a few dozen of them: room enough that few evict another.
  static constexpr size_t kThreadSlots = 256;

  static uint32_t SlotHash(std::u16string_view text) {
    uint32_t h = uint32_t(text.size()) * 0x9E3779B1u + text.front() * 0x85EBCA6Bu +
                 text[text.size() / 2] * 0xC2B2AE35u + text.back() * 0x27D4EB2Fu;
    return h ^ (h >> 16);
  }
  static size_t RecentSlot(std::u16string_view text) { return SlotHash(text) % kRecentSlots; }
  SharedString Find(std::u16string_view text) {
    // The kept texts first: most names of a document are among them, and
    // the thread's last ones of this slot are found without hashing.
    ThreadTexts& thread = ThisThread();
    SharedString& last = thread.last[SlotHash(text) % kThreadSlots];
    if (SameText(last.str(), text)) return last;
    if (auto k = thread.kept.find(text); k != thread.kept.end()) return last = k->second;
    auto it = strings_.find(text);
    if (it != strings_.end()) return it->second;
    bool is_kept = false;
    SharedString shared = Kept(thread.kept, text, &is_kept);
    // The key views the shared text, which never moves or changes.
    if (!is_kept) strings_.emplace(std::u16string_view(shared.str()), shared);
    return shared;
  }
  // What a thread keeps for its interners, reached once per lookup: each
  // reach of a thread's own variable from a shared library is a call.
  struct ThreadTexts {
    Table kept;
    // Per slot, the kept text the thread's interners found last: texts the
    // table holds anyway.
    std::array<SharedString, kThreadSlots> last;
  };
  static ThreadTexts& ThisThread() {
    thread_local ThreadTexts texts;
    return texts;
  }
  static Table& KeptTexts() { return ThisThread().kept; }
  // The kept string of `text` (*kept true), else a new one.
  static SharedString Kept(Table& table, std::u16string_view text, bool* kept) {
    if (auto k = table.find(text); k != table.end()) {
      *kept = true;
      return k->second;
    }
    SharedString shared{text};
    if (text.size() <= kMaxKeptLength && table.size() < kMaxKeptTexts) {
      if (table.empty()) table.reserve(kMaxKeptTexts);
      table.emplace(std::u16string_view(shared.str()), shared);
      *kept = true;
    }
    return shared;
  }

  static inline const SharedString kEmpty{};
  Table strings_;
  std::array<SharedString, kRecentSlots> recent_;
};

}  // namespace xml
