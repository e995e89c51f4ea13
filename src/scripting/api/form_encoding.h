#pragma once
// The URL form encoding that scripts get from make_href and submit_page: the
// parameters are appended to a game path as a query.
//
// Each pair is written as encoded name, "=", encoded value; pairs are joined
// by "&". A blank becomes "+". The characters that may stand in a URI as they
// are (letters, digits, "-._~" and the reserved characters) stay, except those
// that would change how the query reads: "&", "=", "+" (field structure), "#"
// (it would cut the address into a fragment) and "%" (a literal percent sign
// would be read as the start of an escape). Everything else, every byte from
// 0x80 up included, is written as "%XX" with uppercase hex digits.
#include <string>

#include "foundation/records.h"

namespace tamblor {

// One name or value in the encoding above.
std::string formEncodeComponent(const std::string& text);

// The pairs in the encoding above, e.g. [("a","1"),("b","x y")] -> "a=1&b=x+y".
std::string formEncodeParams(const FormParams& params);

// path + "?" + formEncodeParams(params), with every "[" and "]" of the whole
// text then written as "%5B" and "%5D" (the game's array-style field names
// such as "whichitem[]" must reach it escaped).
std::string pathWithEncodedQuery(const std::string& path, const FormParams& params);

}  // namespace tamblor
