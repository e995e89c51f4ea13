#pragma once
// The item lookups of a game session: the records of "cache/data/items"
// found by item number and by item name. They are built once per session and
// kept in the session's itemDataCache, so a later refresh of the file reaches
// only sessions that have not read it yet.
#include <cstddef>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "foundation/printed_form.h"
#include "foundation/records.h"
#include "scripting/api/cache_files.h"

namespace tamblor {

// One way of finding items: the index of each key's record, or, when the file
// cannot serve this way, the message every lookup of this kind fails with.
template <typename Key>
class ItemIndex {
 public:
  ItemIndex() = default;
  explicit ItemIndex(std::map<Key, std::size_t> positions) : built_(std::move(positions)) {}
  static ItemIndex failed(std::string message) {
    ItemIndex index;
    index.built_ = std::move(message);
    return index;
  }
  // The position of the key's record; absent when no record holds it. Fails
  // with a UserError carrying the message when the index could not be built.
  std::optional<std::size_t> find(const Key& key) const;

 private:
  std::variant<std::map<Key, std::size_t>, std::string> built_;
};

// Immutable once built, so the request and chat workers share it freely.
struct ItemData {
  std::vector<CacheRecord> records;
  // The number of a record is its "id" read as a decimal integer, the name its
  // "name"; when two records share a number or a name, the later one is found.
  ItemIndex<BigInt> byNumber;
  ItemIndex<std::string> byName;

  // The record of the number or name; absent when none holds it; fails as
  // ItemIndex::find does.
  const CacheRecord* findByNumber(const BigInt& number) const;
  const CacheRecord* findByName(const std::string& name) const;
};

// Builds the lookups from the text of the items file. Never fails itself: a
// text that does not parse makes both lookups fail; a record without "id" or
// with an "id" that is no decimal integer makes the lookup by number fail; a
// record without "name" the lookup by name.
ItemData buildItemData(const std::string& itemsFileText);

// The item lookups of the request's game session: those in the session's
// itemDataCache, else read from "cache/data/items", stored in the cell and
// returned. A file that cannot be read fails with the file system's text and
// leaves the cell empty. Two first uses at once may both read the file; the
// later store wins.
ItemDataPtr loadItemData(Ref ref);

}  // namespace tamblor
