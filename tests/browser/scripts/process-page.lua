-- Counts the pages the game served in this ascension: "pages seen" in the
-- ascension stateset, which the printer shows on every page.
if can_read_state() == "yes" then
  local seen = tonumber(get_state("ascension", "pages seen")) or 0
  set_state("ascension", "pages seen", tostring(seen + 1))
end
return text
