#include "runtime/engine_icon.h"

namespace ov {

std::span<const unsigned char> carried_engine_icon() {
  return {};
}

}  // namespace ov
