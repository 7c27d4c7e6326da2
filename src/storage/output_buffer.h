// The accumulator of one output pump: decides when gathered child output is
// written to the log and in what form.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace ov {

class OutputBuffer {
 public:
  // A read takes whatever the pipe holds up to this: the further the log falls
  // behind, the larger each write, so a busy server costs few system calls and
  // few turns at the pipe's lock with its writer. Memory is taken only as far
  // as reads fill it.
  static constexpr std::size_t kReadSize = 524288;
  static constexpr std::size_t kFlushSize = 8192;

  // `append` receives valid UTF-8 text, one call per flush.
  explicit OutputBuffer(std::function<void(std::string_view)> append);

  // Takes the bytes of one read. Once they bring a LF, every whole line gathered
  // is flushed and the text after the last LF waits for its line end; text
  // without a LF waits until kFlushSize bytes have gathered and is flushed then.
  // Invalid UTF-8 becomes U+FFFD. Held back each time: a character cut by the
  // read, and an end that could begin a remembered hub token (storage/token_mask.h),
  // so that neither is written in two pieces.
  void add(std::string_view bytes);

  // The same without a copy: read up to kReadSize bytes into read_area(), then
  // pass the count to commit().
  std::span<char> read_area();
  void commit(std::size_t count);

  // End of stream: flushes whatever is left, an unfinished character as U+FFFD.
  void finish();

 private:
  void take(std::size_t total);
  void write(std::string_view bytes);

  // Makes room for `size` bytes, keeping the held-back ones.
  void reserve(std::size_t size);

  std::function<void(std::string_view)> append_;
  std::unique_ptr<char[]> buffer_;  // the held-back bytes, then room for a read
  std::size_t size_ = 0;
  std::size_t held_ = 0;  // bytes at the front of buffer_ not written yet
};

}  // namespace ov
