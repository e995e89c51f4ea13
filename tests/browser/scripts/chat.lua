-- Marks every chat answer, so the page's chat poll shows that it came
-- through the chat hook.
return text .. '<span id="tamblor-chat-mark">tamblor passed this chat on</span>'
