// The system opener: hands a URL to the user's default handler.
#pragma once

#include <string_view>

#include "platform/result.h"

namespace ov {

// Starts the default handler for `url` and returns without waiting for it.
// The URL is passed as one argument; no shell is involved.
Status open_with_default_handler(std::string_view url);

}  // namespace ov
