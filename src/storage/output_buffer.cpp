#include "storage/output_buffer.h"

#include <algorithm>
#include <cstring>

#include "platform/text.h"
#include "storage/token_mask.h"

namespace ov {
namespace {

// The last LF in [p, p + n), or null.
const char* last_line_end(const char* p, std::size_t n) {
#if defined(__GLIBC__)
  return static_cast<const char*>(::memrchr(p, '\n', n));
#else
  // Text without any LF (a progress bar) is ruled out by the fast forward search.
  if (std::memchr(p, '\n', n) == nullptr) return nullptr;
  const std::size_t at = std::string_view(p, n).rfind('\n');
  return p + at;
#endif
}

}  // namespace

OutputBuffer::OutputBuffer(std::function<void(std::string_view)> append)
    : append_(std::move(append)) {
  reserve(kFlushSize + kReadSize);
}

void OutputBuffer::reserve(std::size_t size) {
  if (size <= size_) return;
  // Not zeroed: the system gives the pages only as reads write to them.
  auto grown = std::make_unique_for_overwrite<char[]>(size);
  if (held_ > 0) std::memcpy(grown.get(), buffer_.get(), held_);
  buffer_ = std::move(grown);
  size_ = size;
}

std::span<char> OutputBuffer::read_area() {
  // What is held stays below kFlushSize (or one token form), so this rarely grows.
  reserve(held_ + kReadSize);
  return {buffer_.get() + held_, kReadSize};
}

void OutputBuffer::commit(std::size_t count) {
  take(held_ + count);
}

void OutputBuffer::add(std::string_view bytes) {
  reserve(held_ + bytes.size());
  std::memcpy(buffer_.get() + held_, bytes.data(), bytes.size());
  take(held_ + bytes.size());
}

// `total` bytes gathered at the front of buffer_, of which held_ were gathered
// before and hold no LF.
void OutputBuffer::take(std::size_t total) {
  const std::string_view all(buffer_.get(), total);
  // Only the new bytes can hold a LF; searched from the end, the common line-rich
  // read stops at once.
  const char* lf = last_line_end(all.data() + held_, total - held_);
  std::size_t cut = lf ? static_cast<std::size_t>(lf - all.data()) + 1 : 0;
  if (total - cut >= kFlushSize) {
    // A line this long is written as it comes, all but an end the next read completes.
    cut = total - std::max(utf8_incomplete_tail(all), hub_token_tail(all));
  } else if (cut > 0) {
    cut -= hub_token_tail(all.substr(0, cut));  // only a token form holding a LF
  }
  if (cut > 0) {
    write(all.substr(0, cut));
    std::memmove(buffer_.get(), buffer_.get() + cut, total - cut);
  }
  held_ = total - cut;
}

void OutputBuffer::write(std::string_view bytes) {
  if (is_valid_utf8(bytes)) {
    append_(bytes);
  } else {
    append_(utf8_lossy(bytes));
  }
}

void OutputBuffer::finish() {
  if (held_ == 0) return;
  append_(utf8_lossy(std::string_view(buffer_.get(), held_)));
  held_ = 0;
}

}  // namespace ov
