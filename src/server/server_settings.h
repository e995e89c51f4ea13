#pragma once
// The player's settings and tracked state kept in the game server's settings
// storage at "/actionbar.php", so that they follow the character.
//
// The storage holds one JSON object per storage name: a GET with the action
// "fetch" returns it, a form POST with the action "set" replaces it. This unit
// owns exactly one member of it, "tamblor state", holding the state document
// of state_json.h as a JSON object. Every other member is kept exactly as the
// game returned it, in its order. The storage name carries the version
// number, so each version of the system keeps a storage of its own.
#include <optional>
#include <string>
#include <string_view>

#include "foundation/http/message.h"
#include "foundation/records.h"
#include "foundation/state_sets.h"

namespace tamblor {

inline const std::string kSettingsStorePath = "/actionbar.php";
inline const std::string kStateMemberName = "tamblor state";

// "tamblor " + versionNumber + " by Talvenn"
std::string settingsStorageName();
// "/actionbar.php?action=fetch&for=tamblor+<version>+by+Talvenn&format=json":
// the storage name form-encoded (blanks as "+").
std::string settingsFetchPath();
// The four fields of the store request, in order: "action" = "set", "for" =
// the storage name, "format" = "json", "bar" = the whole new object's text.
FormParams settingsStoreFields(const std::string& storedObjectText);

// The new stored object: the members of the stored object text (one JSON
// object) except every one named "tamblor state", byte for byte and in their
// order, followed by "tamblor state" with the state document's text. A text
// that is not one JSON object fails with a UserError.
std::string storedObjectWithState(std::string_view storedObjectText, const std::string& stateDocumentText);

// Fetches the stored object, reads the turns played from the character pane,
// exports the holder's state and posts the new object. Yields the text posted
// as "bar". A fetched page that is not one JSON object fails before anything
// is posted; fetch, pane and post failures are passed on.
std::string storeSettingsOnServer(Ref ref, StateHolder& holder);

// Fetches the stored object; absent when it has no "tamblor state" member
// (nothing else happens then). Otherwise imports the first such member with
// the character pane's turns played, stores the state (even when nothing was
// taken over) and yields the printed list of what was taken over, e.g.
// ["account","skills"]. A page that is not one JSON object or a failed import
// fails before anything is stored.
std::optional<std::string> loadSettingsFromServer(Ref ref, StateHolder& holder);

}  // namespace tamblor
