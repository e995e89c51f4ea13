#pragma once
// The chat handler: what the chat worker runs for the three chat paths
// ("/favicon.ico", "/newchatmessages.php", "/submitnewchat.php"). A chat
// request bypasses the page pipeline: it goes to the game over the session's
// chat connection (which the connection thread put into the ConnectionContext,
// so chat never waits behind page traffic), no state is loaded, stored or
// logged, and only the answer to "/newchatmessages.php" passes through the
// player's chat hook ("scripts/chat.lua").
#include "foundation/http/message.h"
#include "foundation/records.h"
#include "foundation/uri.h"
#include "server/handler.h"

namespace tamblor {

// The context of one chat request: fetches over the context's connection
// (fetchProcessedPage gives the raw fetch as the success page), the game's
// status asked afresh on every call (chat has no status cache), an empty state
// holder of its own, and the connection, session data and log queue of the
// ConnectionContext. Its fetches write no log line and touch no cache.
RefType makeChatRequestContext(const ConnectionContext& context);

// Handles one chat request: fetches it (a GET, or a form POST with form
// parameters) and answers the page text, with status 200 and no headers at
// all. Over "/newchatmessages.php" the chat hook runs first; its failure
// prints "chat error: " + message + "\n" + traceback (the request's secrets
// masked) and the game's text is answered unchanged. A failing fetch or an
// unreadable chat script is thrown (the chat worker answers 500).
Response handleChat(const Uri& requestUri, const OptFormParams& parameters, const ConnectionContext& context);

}  // namespace tamblor
