/*
 * Guards the context fields that a log-only context leaves empty, and builds two records: that
 * log-only context and the fresh session data holding the caches and database queue functions.
 */
#include "foundation/records.h"

#include "foundation/errors.h"

namespace tamblor {

const ConnectionType& RefType::connection() const {
  if (!connectionField) throw UserError("request context: connection read from a log-only context");
  return *connectionField;
}

StateHolder& RefType::stateHolder() const {
  if (!stateHolderField) throw UserError("request context: stateHolder read from a log-only context");
  return *stateHolderField;
}

const SessionDataType& RefType::sessionData() const {
  if (!sessionDataField) throw UserError("request context: sessionData read from a log-only context");
  return *sessionDataField;
}

RefType RefType::logOnly(LogChannelPtr channel) {
  // The other fields keep their defaults, so the three accessors above throw for this context.
  RefType ref;
  ref.logChannel = std::move(channel);
  return ref;
}

SessionDataType makeSessionData(std::function<void(Ref, DatabaseAction)> queueLogDbAction,
                                std::function<void(Ref, DatabaseAction)> queueStateDbAction) {
  SessionDataType data;
  // Copies of the record share these cells. The slot exists from the start, so the first
  // generation already has a mutex to lock.
  data.apiStatusCache =
      std::make_shared<Cell<StatusGeneration>>(StatusGeneration{std::make_shared<StatusSlot>(), "start"});
  data.lastRetrievalTime = std::make_shared<Cell<std::optional<UtcTime>>>();
  data.itemDataCache = std::make_shared<Cell<ItemDataPtr>>();
  data.queueLogDbAction = std::move(queueLogDbAction);
  data.queueStateDbAction = std::move(queueStateDbAction);
  return data;
}

}  // namespace tamblor
