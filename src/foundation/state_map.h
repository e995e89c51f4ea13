#pragma once
// StateMap: one stateset, an ordered map of text keys to text values in
// ascending key order (plain byte-wise comparison).
//
// Copies share their structure: the map is a persistent weight-balanced tree
// whose nodes never change once built. Copying a map costs one reference
// count, changing one key builds a new path of O(log n) nodes and leaves every
// other copy as it was. That is what lets a request take snapshots of its
// statesets for the page-load log, the state files and the state database at
// no cost, and a script set n keys in O(n log n), whatever the size of the
// state.
//
// Each entry keeps its printed form ("(\"key\",\"value\")", the text the
// state files and the logs hold), made once when the entry is made, so a map
// of any size prints by joining texts.
//
// The interface is the part of std::map the system uses; iterators are
// read-only (change values through insert_or_assign).
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/printed_form.h"

namespace tamblor {

class StateMap {
  friend struct StateMapTree;
  friend struct StateMapDiff;
  friend struct StateMapPrint;
  struct Entry;
  struct Node;
  using EntryPtr = std::shared_ptr<const Entry>;
  using NodePtr = std::shared_ptr<const Node>;

 public:
  using key_type = std::string;
  using mapped_type = std::string;
  using value_type = std::pair<const std::string, std::string>;
  using size_type = std::size_t;

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = StateMap::value_type;
    using difference_type = std::ptrdiff_t;
    using pointer = const value_type*;
    using reference = const value_type&;

    const_iterator() = default;
    reference operator*() const;
    pointer operator->() const { return &**this; }
    const_iterator& operator++();
    const_iterator operator++(int);
    bool operator==(const const_iterator& other) const;

   private:
    friend class StateMap;
    void descendLeft(const Node* node);
    // The current node on top; below it the ancestors whose left subtree
    // holds the current node, still to be visited. Empty at the end.
    std::vector<const Node*> path_;
  };
  using iterator = const_iterator;

  StateMap() = default;
  // Like std::map: of repeated keys the first one is kept.
  StateMap(std::initializer_list<value_type> entries);
  template <typename Iterator>
  StateMap(Iterator first, Iterator last) {
    for (; first != last; ++first) insert(*first);
  }

  bool empty() const { return !root_; }
  size_type size() const;
  // The bytes of the entries' printed forms together (what printing the map
  // takes, near enough, without printing it); kept up to date by every change.
  std::size_t printedBytes() const;
  // The exact length of the printed map (appendPrinted's text).
  std::size_t printedLength() const;
  const_iterator begin() const;
  const_iterator end() const { return {}; }
  const_iterator cbegin() const { return begin(); }
  const_iterator cend() const { return end(); }

  const_iterator find(const std::string& key) const;
  bool contains(const std::string& key) const { return findEntry(key) != nullptr; }
  size_type count(const std::string& key) const { return contains(key) ? 1 : 0; }
  // The value under key; std::out_of_range when there is none.
  const std::string& at(const std::string& key) const;

  // map[key] = value sets the key, as with std::map; reading map[key] adds
  // the key with the empty value when it is missing, also as std::map does.
  class ValueReference {
   public:
    ValueReference& operator=(std::string value) {
      map_.insert_or_assign(key_, std::move(value));
      return *this;
    }
    operator const std::string&() const {  // NOLINT(google-explicit-constructor): reads like std::map's value
      map_.emplace(key_, std::string());
      return map_.at(key_);
    }
    friend bool operator==(const ValueReference& value, std::string_view text) {
      return static_cast<const std::string&>(value) == text;
    }

   private:
    friend class StateMap;
    ValueReference(StateMap& map, std::string key) : map_(map), key_(std::move(key)) {}
    StateMap& map_;
    std::string key_;
  };
  ValueReference operator[](std::string key) { return ValueReference(*this, std::move(key)); }

  // Sets key to value, replacing an earlier value; true when the key is new.
  bool insert_or_assign(const std::string& key, std::string value);
  // Adds the entry unless its key is there; true when it was added.
  bool insert(const value_type& entry);
  bool emplace(std::string key, std::string value);
  // Removes the key; how many entries went (0 or 1).
  size_type erase(const std::string& key);
  // Removes every entry for which pred(entry) holds; how many went.
  size_type eraseIf(const std::function<bool(const value_type&)>& pred);
  void clear() { root_.reset(); }

  // True when both maps are one structure (a copy that neither side has
  // changed since): then they are equal without comparing entries.
  bool sharesStructureWith(const StateMap& other) const { return root_ == other.root_; }
  friend bool operator==(const StateMap& a, const StateMap& b);

  // Appends the printed form: "fromList [" + the entries' printed forms
  // joined by "," + "]".
  void appendPrinted(std::string& out) const;
  // The same text, made from beforePrinted, the printed form of `before` (an
  // earlier version of this map), by copying the parts of it whose entries
  // this map shares: printing a large map after a few changes costs about a
  // copy of the old text. A beforePrinted of the wrong length is not used.
  void appendPrintedReusing(std::string& out, const StateMap& before, std::string_view beforePrinted) const;

  // Calls change(key, value) for every entry of `after` whose key is not in
  // `before` or holds another value there, in ascending key order. Entries
  // only in `before` are not reported.
  static void forEachChange(const StateMap& before, const StateMap& after,
                            const std::function<void(const std::string& key, const std::string& value)>& change);

  // A map of the pairs, in any order; of repeated keys the last one wins.
  static StateMap fromPairs(std::vector<std::pair<std::string, std::string>> pairs);

 private:
  explicit StateMap(NodePtr root) : root_(std::move(root)) {}
  const Entry* findEntry(const std::string& key) const;

  NodePtr root_;
};

// std::erase_if for a StateMap.
template <typename Pred>
StateMap::size_type erase_if(StateMap& map, Pred pred) {
  return map.eraseIf(pred);
}

template <>
struct PrintedForm<StateMap> {
  static void write(std::string& out, const StateMap& value) { value.appendPrinted(out); }
  static bool needsParensInJust(const StateMap&) { return true; }
};

template <>
struct ReadForm<StateMap> {
  static std::optional<StateMap> readBare(FormCursor& cursor, int precedence) {
    std::size_t start = cursor.position();
    if (precedence <= 10 && cursor.readWord("fromList")) {
      if (auto pairs = readValue<std::vector<std::pair<std::string, std::string>>>(cursor, kArgumentPrecedence)) {
        return StateMap::fromPairs(std::move(*pairs));
      }
    }
    cursor.reset(start);
    return std::nullopt;
  }
};

}  // namespace tamblor
