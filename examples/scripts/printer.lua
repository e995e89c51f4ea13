-- printer.lua: produces the page text that the browser receives. It receives
-- the globals path, query, params, requestpath, requestquery and text (the
-- processed page) and may read the state with get_state.
-- It must return one text: the page to show. This one returns it unchanged.
return text
