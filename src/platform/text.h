// Small text helpers shared by the layers: UTF-8 checks, trimming and the
// nesting depth of JSON text.
#pragma once

#include <cstddef>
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

// Where the three bytes of `needle` first stand in `text` at or after `from`,
// or npos. Many times quicker than find() on text where the needle's first
// byte is common: the log pump looks for the hub token's prefix in all server
// output.
std::size_t find_three_bytes(std::string_view text, std::string_view needle, std::size_t from = 0);

// Removes Unicode white space at both ends (ASCII white space and the common
// Unicode spaces a copied text may carry).
std::string_view trim(std::string_view text);

std::string ascii_lower(std::string_view text);

// The deepest nesting of arrays and objects the host reads from its files and
// from the studio. Their own content is a few levels deep; writing, copying or
// comparing a parsed value recurses once per level, and the indented form of
// settings.json grows with the square of the depth.
inline constexpr int kMaxJsonNesting = 100;

// Whether the JSON text nests arrays and objects more than `limit` levels
// deep (strings are skipped). For text that is not JSON the answer is
// meaningless: a parser refuses that text anyway.
bool json_nesting_exceeds(std::string_view text, int limit);

}  // namespace ov
