// Small text helpers shared by the layers: UTF-8 checks and trimming.
#pragma once

#include <string>
#include <string_view>

namespace ov {

bool is_valid_utf8(std::string_view text);

// Decodes bytes as UTF-8, replacing each maximal invalid subsequence with U+FFFD
// (the same rule browsers and most runtimes use).
std::string utf8_lossy(std::string_view bytes);

// The length (0 to 3) of a multi-byte sequence that `bytes` ends in the middle
// of and that the next bytes could still complete.
size_t utf8_incomplete_tail(std::string_view bytes);

// Removes Unicode white space at both ends (ASCII white space and the common
// Unicode spaces a copied text may carry).
std::string_view trim(std::string_view text);

std::string ascii_lower(std::string_view text);

}  // namespace ov
