#pragma once
// The login flow: a browser form post to "/login.php". Only the game's
// hash-based login (the "password" field sent empty) is accepted and forwarded;
// any other login form is refused, so a clear-text password never leaves the
// machine. With the game's new session cookie the browser session is
// registered, the character's state is loaded and stored, the automate hook
// runs once and the browser is redirected into the game.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "foundation/http/message.h"
#include "foundation/records.h"
#include "foundation/state_sets.h"
#include "foundation/uri.h"

namespace tamblor {

inline const std::string kInsecureLoginText =
    "Non-secure login rejected. Non-secure login sends your password in cleartext and is a really bad idea, "
    "especially for proxy connections. Enable javascript to use Quor's safer hash-based login system!";

// Steps of the login that other units provide. An empty one is left out (it
// is neither run nor reported as run).
struct LoginServices {
  // Loads the settings stored on the game server into the state; yields the
  // settings text, or nothing when none are stored.
  std::function<std::optional<std::string>(Ref, StateHolder&)> loadSettingsFromServer;
  // Compresses the character's detailed logs of earlier ascensions; started
  // on a thread of its own and never waited for.
  std::function<void(const std::string& character, std::int64_t ascension)> compressOldLogs;
};

// True when the form parameters carry the hash-based login: a "password"
// field (the first one; the query does not count) whose value is empty.
bool isHashBasedLogin(const OptFormParams& parameters);

// The context the login continues with: the request context with the new
// cookie and a fresh status cache of its own (the database queues stay the
// session's); everything else, the state holder included, is shared.
RefType makeLoginContext(Ref ref, const std::string& newCookie);

// Loads the state of a context (the request handler passes the one its
// contexts are built with: the session's loadState).
using StateLoader = std::function<StateSets(Ref)>;

// Handles the login post (see the top). allParams are the request's query
// parameters followed by its form parameters.
Response handleLogin(const Uri& requestUri, const OptFormParams& parameters, const FormParams& allParams, Ref ref,
                     StateHolder& stateHolder, const LoginServices& services, const StateLoader& loadState);

}  // namespace tamblor
