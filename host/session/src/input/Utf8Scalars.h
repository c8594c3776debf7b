#pragma once

#include <string>
#include <string_view>

namespace amberglade::session {

// The Unicode scalars of UTF-8 text. A byte that does not start a well-formed sequence (overlong,
// surrogate, beyond U+10FFFF, cut short) is skipped on its own, and decoding goes on after it.
std::u32string utf8Scalars(std::string_view text);

}  // namespace amberglade::session
