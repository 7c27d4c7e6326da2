// The ICO reader: any bytes read without a crash, and an accepted file has as
// many frames as its directory lists (at least one), each lying inside it.
#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz/check.h"
#include "runtime/ico.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const unsigned char> bytes(data, size);
  const auto frames = ov::parse_ico(bytes);
  if (!frames) return 0;

  OV_FUZZ_CHECK(!frames->empty());
  const std::size_t listed = bytes[4] | (bytes[5] << 8);
  OV_FUZZ_CHECK(frames->size() == listed);
  const auto begin = reinterpret_cast<std::uintptr_t>(bytes.data());
  for (const auto& frame : *frames) {
    const auto at = reinterpret_cast<std::uintptr_t>(frame.data.data());
    OV_FUZZ_CHECK(at >= begin);
    OV_FUZZ_CHECK(at - begin <= size);
    OV_FUZZ_CHECK(frame.data.size() <= size - (at - begin));
  }
  return 0;
}
