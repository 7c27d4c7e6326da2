#include "host/status.h"

#include <nlohmann/json.hpp>

#include "storage/log.h"
#include "storage/token_mask.h"

namespace ov {

void set_status(App& app, std::string_view text) {
  const std::string shown = mask_hub_tokens(text);
  host_log(shown);
  app.state().status_line.set(shown);
  // Server output can put invalid UTF-8 into a status text; replace it rather
  // than let the serialiser throw.
  const auto payload =
      nlohmann::json(shown).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  (void)app.shell().emit(kBackendStatusEvent, payload);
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

}  // namespace ov
