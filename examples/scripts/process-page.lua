-- process-page.lua: runs over every page fetched from the game server, before
-- the state is stored. It receives the globals path, query, params,
-- requestpath, requestquery and text (the page), and may read and change the
-- character's state with get_state and set_state.
-- It must return one text: the processed page. This one returns it unchanged.
return text
