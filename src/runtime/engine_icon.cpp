/*
 * Looks up the embedded icon by name; an empty span means none was found.
 */
#include "runtime/engine_icon.h"

#include "embedded/engine_assets.h"

namespace ov {

std::span<const unsigned char> carried_engine_icon() {
  return embedded::engine_assets::find("orvik.ico").value_or(std::span<const unsigned char>{});
}

}  // namespace ov
