/*
 * Parses the items text into one list of records and answers lookups by number or name from it.
 * Each index maps a key to a position in that list, or holds a message instead. A fault in the
 * text is therefore kept quietly while building and thrown once a lookup needs that index. The
 * finished data goes into the session's cell, where later calls find it.
 */
#include "scripting/api/item_data.h"

#include <memory>
#include <optional>

#include "foundation/errors.h"
#include "foundation/util.h"

namespace tamblor {
namespace {

// Messages count records from 1, so position 0 is shown as "item record 1".
std::string recordPlace(std::size_t position) {
  return "the cache file " + kItemsCacheFile + ", item record " + std::to_string(position + 1);
}

ItemIndex<BigInt> indexByNumber(const std::vector<CacheRecord>& records) {
  std::map<BigInt, std::size_t> positions;
  for (std::size_t i = 0; i < records.size(); ++i) {
    auto id = firstValue(records[i], "id");
    // One bad record gives up the whole index, entries gathered so far included. The index by name
    // is built separately and may still work.
    if (!id) return ItemIndex<BigInt>::failed(recordPlace(i) + ": no \"id\"");
    auto number = maybeRead<BigInt>(*id);
    if (!number) return ItemIndex<BigInt>::failed(recordPlace(i) + ": the \"id\" " + quoteText(*id) + " is no integer");
    positions.insert_or_assign(std::move(*number), i);
  }
  return ItemIndex<BigInt>(std::move(positions));
}

ItemIndex<std::string> indexByName(const std::vector<CacheRecord>& records) {
  std::map<std::string, std::size_t> positions;
  for (std::size_t i = 0; i < records.size(); ++i) {
    auto name = firstValue(records[i], "name");
    if (!name) return ItemIndex<std::string>::failed(recordPlace(i) + ": no \"name\"");
    positions.insert_or_assign(std::move(*name), i);
  }
  return ItemIndex<std::string>(std::move(positions));
}

}  // namespace

template <typename Key>
std::optional<std::size_t> ItemIndex<Key>::find(const Key& key) const {
  if (const auto* message = std::get_if<std::string>(&built_)) throw UserError(*message);
  const auto& positions = std::get<std::map<Key, std::size_t>>(built_);
  auto found = positions.find(key);
  if (found == positions.end()) return std::nullopt;
  return found->second;
}

// The body of find is in this source file, so each key type used elsewhere must be instantiated
// here or its callers fail to link.
template class ItemIndex<BigInt>;
template class ItemIndex<std::string>;

const CacheRecord* ItemData::findByNumber(const BigInt& number) const {
  auto position = byNumber.find(number);
  // The pointer leads into records and is valid only while this ItemData lives.
  return position ? &records[*position] : nullptr;
}

const CacheRecord* ItemData::findByName(const std::string& name) const {
  auto position = byName.find(name);
  return position ? &records[*position] : nullptr;
}

ItemData buildItemData(const std::string& itemsFileText) {
  ItemData data;
  try {
    data.records = parseRecordList(itemsFileText, kItemsCacheFile);
  } catch (const UserError& error) {
    data.byNumber = ItemIndex<BigInt>::failed(error.message());
    data.byName = ItemIndex<std::string>::failed(error.message());
    return data;
  }
  // The indexes hold positions, not pointers, so moving data keeps them right; reordering the
  // records afterwards would not.
  data.byNumber = indexByNumber(data.records);
  data.byName = indexByName(data.records);
  return data;
}

ItemDataPtr loadItemData(Ref ref) {
  Cell<ItemDataPtr>& cell = *ref.sessionData().itemDataCache;
  if (ItemDataPtr cached = cell.get()) return cached;
  auto data = std::make_shared<const ItemData>(buildItemData(readCacheFileText(kItemsCacheFile)));
  cell.set(data);
  return data;
}

}  // namespace tamblor
