// Domain to ASCII for the URL parser: the UTS #46 mapping (non-transitional, no STD3 rules), the
// label checks browsers apply, and Punycode. libidn2 does the mapping; see idna.cpp for where the
// launcher parts ways with it.
#pragma once

#include <string>

#include "platform/error.hpp"

namespace quarrydon {

// domain: a host already percent-decoded. Returns it in lowercase ASCII with every non-ASCII label
// as an "xn--" label, or fails ("Invalid domain") when the mapping or a label check refuses it,
// when it is not UTF-8, or when nothing is left of it. Forbidden code points are the caller's
// check: they depend on the kind of host.
Result<std::string> domain_to_ascii(const std::string& domain);

}  // namespace quarrydon
