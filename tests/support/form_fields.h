#pragma once
// Test support: reading URL-encoded form data ("a=1&b=x+y%21") the way a game
// server would, for the fakes that answer form posts and queries. The code is
// its own, independent of the code under test.
#include <string>
#include <utility>
#include <vector>

namespace tamblor::testing {

using FormFields = std::vector<std::pair<std::string, std::string>>;

// Every (name, value) pair, decoded ("+" is a blank, "%XX" a byte), in order;
// a pair without "=" has the empty value. The empty text has no pairs.
FormFields decodeFormFields(const std::string& encoded);

// The first value of the form field in a URL-encoded text, decoded; empty
// when the field is not there.
std::string formField(const std::string& encoded, const std::string& name);

}  // namespace tamblor::testing
