#include "foundation/state_map.h"

#include <algorithm>
#include <stdexcept>

namespace tamblor {

// One key and value with its printed form, shared by every node (of any
// version of the map) that holds it.
struct StateMap::Entry {
  value_type item;
  std::string printedText;

  Entry(std::string key, std::string value) : item(std::move(key), std::move(value)) {
    printedText += '(';
    writePrinted(printedText, item.first);
    printedText += ',';
    writePrinted(printedText, item.second);
    printedText += ')';
  }
};

struct StateMap::Node {
  EntryPtr entry;
  NodePtr left;
  NodePtr right;
  std::size_t size;          // entries in this subtree
  std::size_t printedBytes;  // sum of the entries' printed lengths in this subtree
};

namespace {

// The weight-balanced tree of Adams ("Efficient sets: a balancing act"), with
// the parameters proven right for single insertions and deletions: a subtree
// may hold at most kDelta times the entries of its sibling; rotations are
// double when the inner grandchild holds at least kRatio times the outer one.
constexpr std::size_t kDelta = 3;
constexpr std::size_t kRatio = 2;

}  // namespace

// ---------------------------------------------------------------- tree helpers
struct StateMapTree {
  using Entry = StateMap::Entry;
  using Node = StateMap::Node;
  using EntryPtr = StateMap::EntryPtr;
  using NodePtr = StateMap::NodePtr;

  static std::size_t sizeOf(const NodePtr& node) { return node ? node->size : 0; }
  static std::size_t bytesOf(const NodePtr& node) { return node ? node->printedBytes : 0; }

  static NodePtr make(EntryPtr entry, NodePtr left, NodePtr right) {
    std::size_t size = 1 + sizeOf(left) + sizeOf(right);
    std::size_t bytes = entry->printedText.size() + bytesOf(left) + bytesOf(right);
    return std::make_shared<const Node>(Node{std::move(entry), std::move(left), std::move(right), size, bytes});
  }

  static NodePtr singleLeft(const EntryPtr& entry, const NodePtr& left, const NodePtr& right) {
    return make(right->entry, make(entry, left, right->left), right->right);
  }
  static NodePtr doubleLeft(const EntryPtr& entry, const NodePtr& left, const NodePtr& right) {
    const NodePtr& inner = right->left;
    return make(inner->entry, make(entry, left, inner->left), make(right->entry, inner->right, right->right));
  }
  static NodePtr singleRight(const EntryPtr& entry, const NodePtr& left, const NodePtr& right) {
    return make(left->entry, left->left, make(entry, left->right, right));
  }
  static NodePtr doubleRight(const EntryPtr& entry, const NodePtr& left, const NodePtr& right) {
    const NodePtr& inner = left->right;
    return make(inner->entry, make(left->entry, left->left, inner->left), make(entry, inner->right, right));
  }

  // A node of entry over two subtrees that were balanced before one of them
  // gained or lost one entry.
  static NodePtr balance(const EntryPtr& entry, const NodePtr& left, const NodePtr& right) {
    std::size_t sl = sizeOf(left);
    std::size_t sr = sizeOf(right);
    if (sl + sr <= 1) return make(entry, left, right);
    if (sr > kDelta * sl) {
      return sizeOf(right->left) < kRatio * sizeOf(right->right) ? singleLeft(entry, left, right)
                                                                 : doubleLeft(entry, left, right);
    }
    if (sl > kDelta * sr) {
      return sizeOf(left->right) < kRatio * sizeOf(left->left) ? singleRight(entry, left, right)
                                                               : doubleRight(entry, left, right);
    }
    return make(entry, left, right);
  }

  // The tree with key set to value (assign) or added only when missing.
  static NodePtr insert(const NodePtr& node, const std::string& key, std::string& value, bool assign, bool& added) {
    if (!node) {
      added = true;
      return make(std::make_shared<const Entry>(key, std::move(value)), nullptr, nullptr);
    }
    const std::string& here = node->entry->item.first;
    int order = key.compare(here);
    if (order < 0) {
      NodePtr left = insert(node->left, key, value, assign, added);
      return left == node->left ? node : balance(node->entry, left, node->right);
    }
    if (order > 0) {
      NodePtr right = insert(node->right, key, value, assign, added);
      return right == node->right ? node : balance(node->entry, node->left, right);
    }
    if (!assign || node->entry->item.second == value) return node;  // nothing changes: share the old tree
    return make(std::make_shared<const Entry>(key, std::move(value)), node->left, node->right);
  }

  // Removes the smallest entry of a non-empty tree, handing it out.
  static NodePtr removeMin(const NodePtr& node, EntryPtr& min) {
    if (!node->left) {
      min = node->entry;
      return node->right;
    }
    return balance(node->entry, removeMin(node->left, min), node->right);
  }
  static NodePtr removeMax(const NodePtr& node, EntryPtr& max) {
    if (!node->right) {
      max = node->entry;
      return node->left;
    }
    return balance(node->entry, node->left, removeMax(node->right, max));
  }

  // Joins the two subtrees of a removed node (every key of left is smaller
  // than every key of right; they were balanced against each other).
  static NodePtr glue(const NodePtr& left, const NodePtr& right) {
    if (!left) return right;
    if (!right) return left;
    EntryPtr middle;
    if (left->size > right->size) {
      NodePtr rest = removeMax(left, middle);
      return balance(middle, rest, right);
    }
    NodePtr rest = removeMin(right, middle);
    return balance(middle, left, rest);
  }

  static NodePtr erase(const NodePtr& node, const std::string& key, bool& removed) {
    if (!node) return node;
    int order = key.compare(node->entry->item.first);
    if (order < 0) {
      NodePtr left = erase(node->left, key, removed);
      return removed ? balance(node->entry, left, node->right) : node;
    }
    if (order > 0) {
      NodePtr right = erase(node->right, key, removed);
      return removed ? balance(node->entry, node->left, right) : node;
    }
    removed = true;
    return glue(node->left, node->right);
  }

  // A perfectly balanced tree of entries[begin, end), which are in ascending
  // key order without repeats.
  static NodePtr build(const std::vector<EntryPtr>& entries, std::size_t begin, std::size_t end) {
    if (begin >= end) return nullptr;
    std::size_t middle = begin + (end - begin) / 2;
    return make(entries[middle], build(entries, begin, middle), build(entries, middle + 1, end));
  }

  template <typename Visit>
  static void inOrder(const Node* node, Visit& visit) {
    while (node) {
      inOrder(node->left.get(), visit);
      visit(*node->entry);
      node = node->right.get();
    }
  }

  static std::vector<const Entry*> entries(const NodePtr& root) {
    std::vector<const Entry*> out;
    out.reserve(sizeOf(root));
    auto collect = [&out](const Entry& entry) { out.push_back(&entry); };
    inOrder(root.get(), collect);
    return out;
  }
};

// ---------------------------------------------------------------- iterator

StateMap::const_iterator::reference StateMap::const_iterator::operator*() const { return path_.back()->entry->item; }

void StateMap::const_iterator::descendLeft(const Node* node) {
  for (; node; node = node->left.get()) path_.push_back(node);
}

StateMap::const_iterator& StateMap::const_iterator::operator++() {
  const Node* current = path_.back();
  path_.pop_back();
  descendLeft(current->right.get());
  return *this;
}

StateMap::const_iterator StateMap::const_iterator::operator++(int) {
  const_iterator before = *this;
  ++*this;
  return before;
}

bool StateMap::const_iterator::operator==(const const_iterator& other) const {
  if (path_.empty() || other.path_.empty()) return path_.empty() == other.path_.empty();
  return path_.back() == other.path_.back();
}

// ---------------------------------------------------------------- map

StateMap::StateMap(std::initializer_list<value_type> entries) {
  for (const value_type& entry : entries) insert(entry);
}

StateMap::size_type StateMap::size() const { return StateMapTree::sizeOf(root_); }

std::size_t StateMap::printedBytes() const { return StateMapTree::bytesOf(root_); }

StateMap::const_iterator StateMap::begin() const {
  const_iterator it;
  it.descendLeft(root_.get());
  return it;
}

StateMap::const_iterator StateMap::find(const std::string& key) const {
  const_iterator it;
  for (const Node* node = root_.get(); node;) {
    int order = key.compare(node->entry->item.first);
    if (order == 0) {
      it.path_.push_back(node);
      return it;
    }
    if (order < 0) {
      it.path_.push_back(node);
      node = node->left.get();
    } else {
      node = node->right.get();
    }
  }
  return {};
}

const StateMap::Entry* StateMap::findEntry(const std::string& key) const {
  for (const Node* node = root_.get(); node;) {
    int order = key.compare(node->entry->item.first);
    if (order == 0) return node->entry.get();
    node = order < 0 ? node->left.get() : node->right.get();
  }
  return nullptr;
}

const std::string& StateMap::at(const std::string& key) const {
  const Entry* entry = findEntry(key);
  if (!entry) throw std::out_of_range("no state key " + quoteText(key));
  return entry->item.second;
}

bool StateMap::insert_or_assign(const std::string& key, std::string value) {
  bool added = false;
  root_ = StateMapTree::insert(root_, key, value, true, added);
  return added;
}

bool StateMap::insert(const value_type& entry) {
  std::string value = entry.second;
  bool added = false;
  root_ = StateMapTree::insert(root_, entry.first, value, false, added);
  return added;
}

bool StateMap::emplace(std::string key, std::string value) {
  bool added = false;
  root_ = StateMapTree::insert(root_, key, value, false, added);
  return added;
}

StateMap::size_type StateMap::erase(const std::string& key) {
  bool removed = false;
  root_ = StateMapTree::erase(root_, key, removed);
  return removed ? 1 : 0;
}

StateMap::size_type StateMap::eraseIf(const std::function<bool(const value_type&)>& pred) {
  std::vector<EntryPtr> kept;
  kept.reserve(size());
  std::vector<const Node*> stack;
  for (const Node* node = root_.get(); node || !stack.empty();) {
    for (; node; node = node->left.get()) stack.push_back(node);
    node = stack.back();
    stack.pop_back();
    if (!pred(node->entry->item)) kept.push_back(node->entry);
    node = node->right.get();
  }
  size_type removed = size() - kept.size();
  if (removed > 0) root_ = StateMapTree::build(kept, 0, kept.size());
  return removed;
}

bool operator==(const StateMap& a, const StateMap& b) {
  if (a.sharesStructureWith(b)) return true;
  if (a.size() != b.size()) return false;
  auto left = StateMapTree::entries(a.root_);
  auto right = StateMapTree::entries(b.root_);
  for (std::size_t i = 0; i < left.size(); ++i) {
    if (left[i] != right[i] && left[i]->item != right[i]->item) return false;
  }
  return true;
}

namespace {
constexpr std::string_view kPrintedOpening = "fromList [";
}  // namespace

// Printing a subtree: its entries' printed forms joined by ",". Printing a new
// version of a map next to the text of an old one copies every subtree the two
// share from the old text (where its place follows from the sizes the nodes
// keep) and prints only the rest.
struct StateMapPrint {
  using Node = StateMap::Node;

  // The length of a subtree's text.
  static std::size_t lengthOf(const Node* node) { return node ? node->printedBytes + node->size - 1 : 0; }

  static void appendAll(const Node* node, std::string& out) {
    bool first = true;
    auto append = [&](const StateMap::Entry& entry) {
      if (!first) out += ',';
      first = false;
      out += entry.printedText;
    };
    StateMapTree::inOrder(node, append);
  }

  // Appends the text of `now`, where `old` is the subtree of the old version
  // in the same place, whose text starts at oldStart in oldText.
  static void appendReusing(const Node* old, std::size_t oldStart, const Node* now, std::string_view oldText,
                            std::string& out) {
    if (!now) return;
    if (old == now) {
      out.append(oldText.substr(oldStart, lengthOf(old)));
      return;
    }
    if (!old || old->entry->item.first != now->entry->item.first) {
      appendAll(now, out);  // the shapes part here (a rotation): print this subtree
      return;
    }
    const Node* oldLeft = old->left.get();
    const std::size_t oldEntryStart = oldStart + lengthOf(oldLeft) + (oldLeft ? 1 : 0);
    appendReusing(oldLeft, oldStart, now->left.get(), oldText, out);
    if (now->left) out += ',';
    out += now->entry->printedText;
    if (now->right) out += ',';
    appendReusing(old->right.get(), oldEntryStart + old->entry->printedText.size() + 1, now->right.get(), oldText, out);
  }
};

std::size_t StateMap::printedLength() const {
  return kPrintedOpening.size() + StateMapPrint::lengthOf(root_.get()) + 1;
}

void StateMap::appendPrinted(std::string& out) const {
  out.reserve(out.size() + kPrintedOpening.size() + 1 + StateMapPrint::lengthOf(root_.get()));
  out += kPrintedOpening;
  StateMapPrint::appendAll(root_.get(), out);
  out += ']';
}

void StateMap::appendPrintedReusing(std::string& out, const StateMap& before, std::string_view beforePrinted) const {
  const std::size_t oldLength = StateMapPrint::lengthOf(before.root_.get());
  if (beforePrinted.size() != kPrintedOpening.size() + oldLength + 1) {
    appendPrinted(out);  // not the old version's text: print afresh
    return;
  }
  out.reserve(out.size() + kPrintedOpening.size() + 1 + StateMapPrint::lengthOf(root_.get()));
  out += kPrintedOpening;
  StateMapPrint::appendReusing(before.root_.get(), kPrintedOpening.size(), root_.get(), beforePrinted, out);
  out += ']';
}

namespace {

using ChangeReport = std::function<void(const std::string&, const std::string&)>;

// The entries of `now` missing from or different in `old`, both whole
// in-order lists (the general case).
void mergeChanges(const std::vector<const StateMap::value_type*>& old,
                  const std::vector<const StateMap::value_type*>& now, const ChangeReport& change) {
  std::size_t i = 0;
  for (const auto* item : now) {
    while (i < old.size() && old[i]->first < item->first) ++i;
    bool same = i < old.size() && (old[i] == item || *old[i] == *item);
    if (!same) change(item->first, item->second);
  }
}

}  // namespace

// The changes between two versions of one map. A version made from another
// by a few changes shares all its untouched subtrees with it, so the walk
// skips every subtree the two have in common and only compares entry by
// entry where the shapes part (around the changed keys).
struct StateMapDiff {
  using Node = StateMap::Node;

  static void collect(const Node* node, std::vector<const StateMap::value_type*>& into) {
    for (; node; node = node->right.get()) {
      collect(node->left.get(), into);
      into.push_back(&node->entry->item);
    }
  }

  static void walk(const Node* old, const Node* now, const ChangeReport& change) {
    if (old == now || !now) return;
    if (old && old->entry->item.first == now->entry->item.first) {
      walk(old->left.get(), now->left.get(), change);
      if (old->entry != now->entry && old->entry->item.second != now->entry->item.second) {
        change(now->entry->item.first, now->entry->item.second);
      }
      walk(old->right.get(), now->right.get(), change);
      return;
    }
    std::vector<const StateMap::value_type*> oldItems;
    std::vector<const StateMap::value_type*> nowItems;
    collect(old, oldItems);
    collect(now, nowItems);
    mergeChanges(oldItems, nowItems, change);
  }
};

void StateMap::forEachChange(const StateMap& before, const StateMap& after,
                             const std::function<void(const std::string&, const std::string&)>& change) {
  StateMapDiff::walk(before.root_.get(), after.root_.get(), change);
}

StateMap StateMap::fromPairs(std::vector<std::pair<std::string, std::string>> pairs) {
  auto byKey = [](const auto& a, const auto& b) { return a.first < b.first; };
  // Files written by the system are in order already; anything else is
  // sorted, keeping the order of repeated keys so that the last one wins.
  if (!std::is_sorted(pairs.begin(), pairs.end(), byKey)) std::stable_sort(pairs.begin(), pairs.end(), byKey);
  std::vector<EntryPtr> entries;
  entries.reserve(pairs.size());
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (i + 1 < pairs.size() && pairs[i + 1].first == pairs[i].first) continue;
    entries.push_back(std::make_shared<const Entry>(std::move(pairs[i].first), std::move(pairs[i].second)));
  }
  return StateMap(StateMapTree::build(entries, 0, entries.size()));
}

}  // namespace tamblor
