-- chat.lua: runs over the game's answers to "/newchatmessages.php". It receives
-- the globals path, query, params, requestpath, requestquery and text (the
-- chat answer) and may keep its own values with get_chat_state and
-- set_chat_state. It must return one text: the chat answer to hand to the
-- browser. This one returns it unchanged.
return text
