-- automate.lua: runs after the intercept hook, after a login and on the
-- afterlife page. It receives the globals path and query (of the page as it was
-- finally fetched), params, requestpath, requestquery and text (the page).
-- It must return one text: the page text to go on with. It may fetch further
-- pages with submit_page. This one returns the page unchanged.
return text
