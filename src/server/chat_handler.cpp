/*
 * Builds a request context whose page fetches all end in fetchWithConnection, and answers chat
 * requests through it. The fetched text goes straight into a plain response, except that new chat
 * messages first pass through the chat hook, which works on the same context. A script failure
 * comes back as a value and is printed, while exceptions pass through to the caller.
 */
#include "server/chat_handler.h"

#include <memory>
#include <utility>
#include <variant>

#include "foundation/console.h"
#include "foundation/secrets.h"
#include "scripting/hooks.h"
#include "server/page_pipeline.h"
#include "server/responses.h"
#include "session/game_api.h"

namespace tamblor {

namespace {

const std::string kChatMessagesPath = "/newchatmessages.php";

// The chat hook's failure as its console line, with the secrets of the
// request masked: the script's message may quote its globals.
std::string chatErrorLine(Ref ref, const Uri& requestUri, const FormParams& hookParams,
                          const ScriptFailure& failure) {
  // Masks the joined text, so the traceback is covered as well as the message.
  return maskSecretValues("chat error: " + failure.message + "\n" + failure.traceback,
                          requestSecretValues(requestUri.path, hookParams, ref.connection().cookie));
}

}  // namespace

RefType makeChatRequestContext(const ConnectionContext& context) {
  RefType ref;
  ref.fetchProcessedPage = [](Ref self, const Uri& address, const OptFormParams& parameters) {
    // Looks up fetchRawPage on the context given at the call, so a context with another raw fetch
    // uses that one here too.
    return ProcessedPage::success(self.fetchRawPage(self, address, parameters));
  };
  // fetchWithConnection waits for the answer itself.
  ref.fetchRawPage = &fetchWithConnection;
  ref.fetchDirect = &fetchWithConnection;
  ref.getApiStatus = [](Ref self) { return loadApiStatus(self); };
  ref.apiStatusAction = [](Ref self) -> std::function<std::string()> {
    // The action holds its own copy of the context, so it can still be called after the caller's
    // context is gone.
    return [self = RefType(self)] { return loadApiStatus(self); };
  };
  ref.prefetchApiStatus = [](Ref self) { loadApiStatus(self); };
  ref.connectionField = context.connection;
  ref.stateHolderField = std::make_shared<StateHolder>();
  ref.sessionDataField = context.sessionData;
  ref.logChannel = context.logChannel;
  return ref;
}

Response handleChat(const Uri& requestUri, const OptFormParams& parameters, const ConnectionContext& context) {
  RefType ref = makeChatRequestContext(context);
  PageResult page = ref.fetchProcessedPage(ref, requestUri, parameters).page;
  // Only the text is moved out; page.finalUri is still read below.
  std::string body = std::move(page.text);
  if (requestUri.path == kChatMessagesPath) {
    FormParams hookParams = hookParameters(requestUri, page.finalUri, parameters);
    // The hook may take the lent body over into its result. On success the assignment below fills
    // body again, and a failed run gives the text back, so body is whole either way.
    HookResult<std::string> hooked = runChatHook(ref, requestUri, page.finalUri, LentPage{body}, hookParams);
    if (auto* failure = std::get_if<ScriptFailure>(&hooked)) {
      consoleLine(chatErrorLine(ref, requestUri, hookParams, *failure));
    } else {
      body = std::move(std::get<std::string>(hooked));
    }
  }
  return makePlainResponse(body, page.finalUri, {});
}

}  // namespace tamblor
