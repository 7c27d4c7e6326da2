// The engine icon the host carries, written into a runtime that has none.
#pragma once

#include <span>

namespace ov {

std::span<const unsigned char> carried_engine_icon();

}  // namespace ov
