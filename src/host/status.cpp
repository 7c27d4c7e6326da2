#include "host/status.h"

#include <nlohmann/json.hpp>

#include "storage/log.h"
#include "storage/token_mask.h"

namespace ov {

namespace {

void emit_status(App& app, const std::string& shown) {
  // Server output can put invalid UTF-8 into a status text; replace it rather
  // than let the serialiser throw.
  const auto payload =
      nlohmann::json(shown).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  (void)app.shell().emit(kBackendStatusEvent, payload);
}

}  // namespace

void set_status(App& app, std::string_view text) {
  const std::string shown = mask_hub_tokens(text);
  host_log(shown);
  app.state().status_line.set(shown);
  emit_status(app, shown);
}

void set_status(App& app, std::string_view text, const Cancellation& cancel) {
  // Logged under the lock too (the log takes no state lock), so a cancelled
  // start leaves no status line in the log either.
  const std::string shown = mask_hub_tokens(text);
  const bool stored = app.state().status_line.with([&](std::optional<std::string>& line) {
    if (cancel.cancelled()) return false;
    host_log(shown);
    line = shown;
    return true;
  });
  if (stored) emit_status(app, shown);
}

void set_status_line(App& app, std::optional<std::string> text) {
  app.state().status_line.set(std::move(text));
}

std::optional<std::string> get_status_line(App& app) {
  return app.state().status_line.get();
}

void set_host_error(App& app, std::optional<std::string> text) {
  app.state().host_error.set(std::move(text));
}

void set_host_error(App& app, std::optional<std::string> text, const Cancellation& cancel) {
  app.state().host_error.with([&](std::optional<std::string>& error) {
    if (!cancel.cancelled()) std::swap(error, text);
  });
}

void show_log_failures_in_status(App& app) {
  // The failing write may run under a state lock (set_status logs under the
  // status line's own), so the line is stored from the event loop instead.
  on_log_failure([weak = std::weak_ptr<App>(app.handle())](const std::string& text) {
    if (auto app = weak.lock()) {
      (void)app->shell().post([weak, text] {
        if (auto app = weak.lock()) set_status_line(*app, text);
      });
    }
  });
}

}  // namespace ov
