-- intercept.lua: runs before a page request goes to the game server.
-- It receives the globals requestpath, requestquery, params (the query and form
-- parameters as a printed list, which parse_table_string turns into Lua source)
-- and request_type ("GET" or "POST").
-- It must return two texts: the page text and the address the page came from.
-- This one fetches exactly what the browser asked for and passes it on.
local fields = loadstring(parse_table_string(params))()
if #fields == 0 then
  return submit_page(request_type, requestpath)
end
return submit_page(request_type, requestpath, fields)
