// The accumulator of one output pump: decides when gathered child output is
// written to the log and in what form.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace ov {

class OutputBuffer {
 public:
  static constexpr std::size_t kReadSize = 65536;
  static constexpr std::size_t kFlushSize = 8192;

  // `append` receives valid UTF-8 text, one call per flush.
  explicit OutputBuffer(std::function<void(std::string_view)> append);

  // Takes the bytes of one read. Everything gathered is flushed once it holds a
  // LF or reaches kFlushSize bytes; invalid UTF-8 becomes U+FFFD. Only a
  // character cut in two by the read is held back, for the next flush.
  void add(std::string_view bytes);

  // End of stream: flushes whatever is left, an unfinished character as U+FFFD.
  void finish();

 private:
  void flush(std::string_view bytes);

  std::function<void(std::string_view)> append_;
  std::string pending_, gathered_;
};

}  // namespace ov
