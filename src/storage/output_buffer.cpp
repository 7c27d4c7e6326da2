#include "storage/output_buffer.h"

#include <cstring>

#include "platform/text.h"

namespace ov {

OutputBuffer::OutputBuffer(std::function<void(std::string_view)> append)
    : append_(std::move(append)) {
  pending_.reserve(kReadSize);
  gathered_.reserve(kReadSize);
}

void OutputBuffer::add(std::string_view bytes) {
  const bool due = pending_.size() + bytes.size() >= kFlushSize ||
                   std::memchr(bytes.data(), '\n', bytes.size()) != nullptr;
  if (!due) {
    pending_.append(bytes);
  } else if (pending_.empty()) {
    // The common case of a busy stream: write straight from the read buffer.
    flush(bytes);
  } else {
    // Flush from the second buffer: flush() refills pending_ with a held-back tail.
    pending_.append(bytes);
    gathered_.swap(pending_);
    flush(gathered_);
    gathered_.clear();
  }
}

void OutputBuffer::flush(std::string_view bytes) {
  // Decoding a character cut by a read boundary would turn it into U+FFFD;
  // its first bytes wait for the rest instead.
  const std::size_t held = utf8_incomplete_tail(bytes);
  const std::string_view text = bytes.substr(0, bytes.size() - held);
  pending_.assign(bytes.substr(text.size()));
  if (text.empty()) return;
  if (is_valid_utf8(text)) {
    append_(text);
  } else {
    append_(utf8_lossy(text));
  }
}

void OutputBuffer::finish() {
  if (pending_.empty()) return;
  append_(utf8_lossy(pending_));
  pending_.clear();
}

}  // namespace ov
