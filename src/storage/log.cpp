#include "storage/log.h"

#include <mutex>
#include <string>

#include "platform/files.h"
#include "platform/text.h"
#include "storage/locations.h"
#include "storage/token_mask.h"

namespace ov {

void append_to_log(std::string_view bytes) {
  // An append of one buffer is whole on its own where the system appends
  // atomically; the lock keeps this process's lines whole where it does not
  // (Wine emulates appending with a seek).
  static std::mutex mu;
  std::lock_guard lock(mu);
  // The folder is made only when missing: the output pumps append here at full speed.
  // The server's output is masked too: a studio may print what it was sent.
  if (holds_hub_token(bytes)) {
    (void)append_file(backend_log_path(), mask_hub_tokens(bytes), MissingFolders::create);
  } else {
    (void)append_file(backend_log_path(), bytes, MissingFolders::create);
  }
}

void host_log(std::string_view text) {
  // One buffer, one append: lines from other threads never split it.
  std::string line = utf8_lossy(text);
  line.push_back('\n');
  append_to_log(line);
}

}  // namespace ov
