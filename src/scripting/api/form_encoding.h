#pragma once
// The URL form encoding that scripts get from make_href and submit_page: the
// parameters are appended to a game path as a query.
//
// Each pair is written as encoded name, "=", encoded value; pairs are joined
// by "&". Names and values are encoded with formEncodeComponent
// (foundation/util.h): a blank becomes "+", the characters that would change
// how the query reads ("&", "=", "+", "#", "%") and everything outside the
// URI's unreserved and reserved characters become "%XX".
#include <string>

#include "foundation/records.h"

namespace tamblor {

// The pairs in the encoding above, e.g. [("a","1"),("b","x y")] -> "a=1&b=x+y".
std::string formEncodeParams(const FormParams& params);

// path + "?" + formEncodeParams(params), with every "[" and "]" of the whole
// text then written as "%5B" and "%5D" (escapeBrackets: the game's array-style
// field names such as "whichitem[]" must reach it escaped).
std::string pathWithEncodedQuery(const std::string& path, const FormParams& params);

}  // namespace tamblor
