#include <thread>

#include "commands/panel.h"
#include "engine/port_owner.h"
#include "engine/start.h"
#include "host/status.h"
#include "platform/http.h"
#include "platform/system.h"
#include "platform/threads.h"
#include "storage/locations.h"
#include "storage/log.h"
#include "storage/prefs.h"
#include "storage/token_mask.h"

namespace ov {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kModelUrl = "http://127.0.0.1:8787/api/setup/model";
constexpr const char* kTokenUrl = "http://127.0.0.1:8787/api/setup/token";
constexpr auto kApiWait = std::chrono::seconds(600);
constexpr auto kPostDeadline = std::chrono::seconds(20);

bool is_model_id(std::string_view id) {
  return id == "small-music" || id == "medium";
}

Status remember_model(const std::string& model_id) {
  HostPrefs prefs = load_host_prefs();
  prefs.model_id = model_id;
  return save_host_prefs(prefs);
}

long whole_seconds(Clock::duration d) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

void configure_worker(App& app, const std::string& model_id, const std::string& hf_token) {
  Status outcome = wait_for_local_api(app, kApiWait);
  if (outcome) {
    set_status(app, "Applying saved settings to the studio…");
    auto model = post_json_with_retry(&app, kModelUrl, Json{{"model_id", model_id}}, kPostDeadline);
    auto token = post_json_with_retry(&app, kTokenUrl, Json{{"hf_token", hf_token}}, kPostDeadline);
    if (!model) host_log("setup model POST skipped (settings already saved): " + model.error());
    if (!token) host_log("setup token POST skipped (settings already saved): " + token.error());
    outcome = remember_model(model_id);
    if (outcome)
      set_status(app, "Settings saved — downloading model weights (this can take a while)…");
  }
  auto& c = app.state().configure_state;
  c.done = true;
  c.last_error.set(outcome ? std::nullopt : std::optional<std::string>(outcome.error()));
  if (!outcome) set_host_error(app, outcome.error());
  c.busy = false;  // last: the panel reads busy as "configuring"
}

}  // namespace

std::chrono::milliseconds retry_pause(int attempt, std::chrono::milliseconds left) {
  auto pause = std::min(std::chrono::milliseconds(750 * attempt), left);
  return std::clamp(pause, std::chrono::milliseconds(250), std::chrono::milliseconds(5000));
}

namespace {

// What an answer's body adds to an error text: all of it when short, else its
// start and its size, so a server answering megabytes floods neither the log
// (one line per attempt) nor the panel's error box. Masked before the cut, which
// could otherwise leave the start of a quoted token that no longer matches.
std::string body_excerpt(std::string_view answer) {
  constexpr std::size_t kMaxQuoted = 2048;
  const std::string masked = mask_hub_tokens(answer);
  const std::string_view body(masked);
  if (body.size() <= kMaxQuoted) return masked;
  std::size_t cut = kMaxQuoted;
  while (cut > 0 && (static_cast<unsigned char>(body[cut]) & 0xC0) == 0x80) --cut;
  return std::string(body.substr(0, cut)) + "… (" + std::to_string(answer.size()) + " bytes)";
}

}  // namespace

Result<std::string> post_json_with_retry(App* app, const std::string& url, const Json& body,
                                         std::chrono::seconds deadline) {
  const std::string payload = body.dump();
  const auto start = Clock::now();
  std::optional<Clock::time_point> last_report;
  std::string last_error;
  for (int attempt = 1;; ++attempt) {
    const long elapsed = whole_seconds(Clock::now() - start);
    if (app && (attempt == 1 || Clock::now() - *last_report >= 2s)) {
      set_status(*app, "Sending setup to local API… (" + std::to_string(elapsed) + "s, try " +
                           std::to_string(attempt) + ")");
      last_report = Clock::now();
    }
    // Looked up before every attempt: the token must never reach another
    // user's studio, also one that took the port between two attempts.
    if (auto other = other_users_server())
      return fail("POST " + url + ": not sent, " + held_by_other_user_note(*other));
    // Bounded as a whole as well (the sum of the step time-outs), like every
    // request to the studio that a command or worker waits on.
    auto response = http_post(url, payload, "application/json", {2s, 8s, 5s, 15s});
    if (response) {
      const int status = response->status;
      if (status >= 200 && status <= 299) return std::move(response->body);
      if (status >= 400 && status <= 499 && status != 408 && status != 429)
        return fail("POST " + url + " failed (" + std::to_string(status) +
                    "): " + body_excerpt(response->body));
      last_error = "HTTP " + std::to_string(status) + ": " + body_excerpt(response->body);
    } else {
      last_error = response.error();
    }
    host_log("POST " + url + " attempt " + std::to_string(attempt) + " failed after " +
             std::to_string(elapsed) + "s: " + last_error);
    const auto spent = Clock::now() - start;
    if (spent >= deadline) {
      return fail(
          "POST " + url + ": server not responding after " + std::to_string(deadline.count()) +
          "s. " + last_error +
          "\nIf this keeps happening, quit Orvik Vask, free port 8787, and try again.\nLog: " +
          path_text_lossy(backend_log_path()));
    }
    // Rounded up: a pause cut short by the rounding would wake just before the
    // deadline and spend one attempt more than the schedule allows.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - spent);
    std::this_thread::sleep_for(retry_pause(attempt, left));
  }
}

Status complete_welcome(std::string_view model_id) {
  HostPrefs prefs = load_host_prefs();
  prefs.welcome_completed = true;
  prefs.model_id = std::string(model_id);
  return save_host_prefs(prefs);
}

Status configure_first_run(App& app, const std::string& model_id, const std::string& hf_token) {
  if (!hf_token.starts_with(kHubTokenPrefix))
    return fail("Token must start with " + std::string(kHubTokenPrefix));
  remember_hub_token(hf_token);
  if (!is_model_id(model_id)) return fail("Unknown model_id: " + model_id);
  if (auto saved = merge_settings(nlohmann::json{
          {"model_id", model_id}, {"hf_token", hf_token}, {"model_choice_source", "user"}});
      !saved)
    return saved;
  if (auto saved = remember_model(model_id); !saved) return saved;
  auto& c = app.state().configure_state;
  if (c.busy.exchange(true)) {
    host_log("configure_first_run: already in progress");
    return {};
  }
  c.done = false;
  c.last_error.set(std::nullopt);
  set_status_line(app, "Saved settings — waiting for local API before model download…");
  spawn_detached([handle = app.handle(), model_id, hf_token] {
    configure_worker(*handle, model_id, hf_token);
  });
  return {};
}

}  // namespace ov
