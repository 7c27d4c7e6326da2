// Hub tokens stay out of every text the host writes to its log, shows in the
// panel or answers a command with: a studio that refuses a token may quote it
// back (a 422 answer echoes the submitted value), and that answer becomes an
// error text. The texts pass through here at those outlets, whatever built them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ov {

// Adds `token` to the tokens masked from now on, in the forms a JSON answer may
// quote it in. Only UTF-8 text longer than the hub token prefix that begins with
// it is a token here; the bare prefix reveals nothing and would mask every mention.
void remember_hub_token(std::string_view token);

// True when `text` holds a remembered token.
bool holds_hub_token(std::string_view text);

// The length of the longest end of `text` that a remembered token, in one of
// its forms, could continue: 0 when none could. A writer that cuts a stream
// holds that much back, so a token printed across two reads is masked whole.
std::size_t hub_token_tail(std::string_view text);

// `text` with every occurrence of a remembered token replaced by the prefix and
// "…" ("hf_…").
std::string mask_hub_tokens(std::string_view text);

}  // namespace ov
