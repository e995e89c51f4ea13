-- Marks every page that has a body with the count of pages seen in this
-- ascension, right after its "<body>". Pages before the login (no state yet)
-- and bodiless pages (the frameset, the character pane) pass unchanged.
local body = text:find("<body>", 1, true)
if can_read_state() ~= "yes" or not body then
  return text
end
local mark = '<div id="tamblor-mark">tamblor: page ' .. get_state("ascension", "pages seen") ..
  ' of this ascension</div>'
return text:sub(1, body + 5) .. mark .. text:sub(body + 6)
