#include "storage/log.h"

#include <cstdio>
#include <mutex>
#include <optional>
#include <string>

#include "platform/log_file.h"
#include "platform/system.h"
#include "platform/text.h"
#include "storage/locations.h"
#include "storage/token_mask.h"

namespace ov {
namespace {

struct LogWriter {
  // Appends of one buffer are whole on their own where the system appends
  // atomically; the lock keeps this process's writes whole where it does not
  // (Wine emulates appending with a seek), and guards the open file.
  std::mutex mu;
  int sessions = 0;
  std::optional<AppendingFile> file;
  std::filesystem::path file_path;
  bool failing = false;
  std::string failure;  // what was said when it began failing
  std::function<void(const std::string&)> notify;
};

LogWriter& writer() {
  static LogWriter* w = new LogWriter();  // never destroyed: logging runs until the end
  return *w;
}

// The open log for `path`, opened again when the one held is no longer there.
Status open_at(LogWriter& w, const std::filesystem::path& path) {
  if (w.file && w.file_path == path && w.file->is_at(path)) return {};
  w.file.reset();
  auto file = AppendingFile::open(path);
  if (!file) return fail(file.error());
  w.file = std::move(*file);
  w.file_path = path;
  return {};
}

void write(std::string_view bytes) {
  const std::filesystem::path path = backend_log_path();
  LogWriter& w = writer();
  std::function<void(const std::string&)> notify;
  std::string said;
  {
    std::lock_guard lock(w.mu);
    Status done = open_at(w, path);
    if (done) done = w.file->append(bytes);
    // Without a session every write opens and closes, so the file and its
    // folder are never held (Windows refuses to delete a folder with an open file).
    if (!done || w.sessions == 0) w.file.reset();
    if (done) {
      w.failing = false;
    } else if (!w.failing) {
      w.failing = true;
      said = w.failure = log_failure_text(path, done.error());
      notify = w.notify;
    }
  }
  if (said.empty()) return;
  std::fprintf(stderr, "%s\n", said.c_str());
  std::fflush(stderr);
  if (notify) notify(said);
}

}  // namespace

LogSession::LogSession() {
  std::lock_guard lock(writer().mu);
  ++writer().sessions;
}

LogSession::~LogSession() {
  std::lock_guard lock(writer().mu);
  if (--writer().sessions == 0) writer().file.reset();
}

std::string log_failure_text(const std::filesystem::path& log, std::string_view error) {
  return "Cannot write the log " + path_text_lossy(log) + ": " + std::string(error);
}

void on_log_failure(std::function<void(const std::string&)> notify) {
  std::string failure;
  {
    std::lock_guard lock(writer().mu);
    writer().notify = notify;
    if (writer().failing) failure = writer().failure;
  }
  // A log that failed before anyone listened (a line logged early at start-up).
  if (notify && !failure.empty()) notify(failure);
}

void append_to_log(std::string_view bytes) {
  // The server's output is masked too: a studio may print what it was sent.
  if (holds_hub_token(bytes)) {
    write(mask_hub_tokens(bytes));
  } else {
    write(bytes);
  }
}

void host_log(std::string_view text) {
  // One buffer, one append: lines from other threads never split it.
  std::string line = utf8_lossy(text);
  line.push_back('\n');
  append_to_log(line);
}

}  // namespace ov
