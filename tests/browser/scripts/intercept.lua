-- Fetches exactly the page the browser asked for, with the fields of its
-- query. The browser test only follows links here (the login has a route of
-- its own), so a form post is refused rather than sent without its fields.
if request_type ~= "GET" then
  error("this test's intercept script passes on GET requests only, not " .. request_type)
end
local function decoded(text)
  text = text:gsub("%+", " ")
  return (text:gsub("%%(%x%x)", function(hex) return string.char(tonumber(hex, 16)) end))
end
local fields = {}
for pair in requestquery:gsub("^%?", ""):gmatch("[^&]+") do
  local key, value = pair:match("^([^=]*)=?(.*)$")
  fields[#fields + 1] = { key = decoded(key), value = decoded(value) }
end
if #fields == 0 then
  return submit_page(request_type, requestpath)
end
return submit_page(request_type, requestpath, fields)
