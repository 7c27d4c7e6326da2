#include "storage/token_mask.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <vector>

#include "platform/text.h"
#include "storage/prefs.h"

namespace ov {
namespace {

// Every form of every token seen this run, longest first. Tokens are few (one
// per configuration), so a list searched in turn is enough.
struct Remembered {
  std::mutex mu;
  std::vector<std::string> forms;
  std::atomic<bool> any{false};  // lets the log writers skip the lock until a token exists
};

Remembered& remembered() {
  static Remembered* r = new Remembered();  // never destroyed: logging runs until the end
  return *r;
}

// The token as a JSON string's content: as written with non-ASCII characters
// kept (how Python's JSON answers write it), and with them escaped.
std::string json_escaped(std::string_view token, bool ensure_ascii) {
  const std::string quoted = nlohmann::json(std::string(token)).dump(-1, ' ', ensure_ascii);
  return quoted.substr(1, quoted.size() - 2);
}

void add_form(std::vector<std::string>& forms, std::string form) {
  if (std::find(forms.begin(), forms.end(), form) != forms.end()) return;
  const auto shorter = std::find_if(forms.begin(), forms.end(), [&](const std::string& known) {
    return known.size() < form.size();
  });
  forms.insert(shorter, std::move(form));
}

// Every form begins with the prefix (it is ASCII and needs no escaping), so text
// without it holds no token; this search is all most text costs.
static_assert(kHubTokenPrefix.size() == 3);
std::size_t find_prefix(std::string_view text) {
  return find_three_bytes(text, kHubTokenPrefix);
}

}  // namespace

void remember_hub_token(std::string_view token) {
  if (token.size() <= kHubTokenPrefix.size() || !token.starts_with(kHubTokenPrefix) ||
      !is_valid_utf8(token))
    return;
  auto& r = remembered();
  std::lock_guard lock(r.mu);
  add_form(r.forms, std::string(token));
  add_form(r.forms, json_escaped(token, false));
  add_form(r.forms, json_escaped(token, true));
  r.any = true;
}

bool holds_hub_token(std::string_view text) {
  auto& r = remembered();
  if (!r.any || find_prefix(text) == std::string_view::npos) return false;
  std::lock_guard lock(r.mu);
  return std::any_of(r.forms.begin(), r.forms.end(), [&](const std::string& form) {
    return text.find(form) != std::string_view::npos;
  });
}

std::size_t hub_token_tail(std::string_view text) {
  auto& r = remembered();
  if (!r.any) return 0;
  std::lock_guard lock(r.mu);
  if (r.forms.empty()) return 0;
  // Forms are kept longest first: only the last (longest - 1) bytes can start one.
  const std::size_t window = std::min(text.size(), r.forms.front().size() - 1);
  for (std::size_t at = text.size() - window; at < text.size(); ++at) {
    if (text[at] != kHubTokenPrefix[0]) continue;
    const std::string_view end = text.substr(at);
    for (const std::string& form : r.forms) {
      if (end.size() < form.size() && std::string_view(form).starts_with(end)) return end.size();
    }
  }
  return 0;
}

std::string mask_hub_tokens(std::string_view text) {
  std::string out(text);
  auto& r = remembered();
  if (!r.any || find_prefix(text) == std::string_view::npos) return out;
  static const std::string mask = std::string(kHubTokenPrefix) + "…";
  std::lock_guard lock(r.mu);
  for (const std::string& form : r.forms) {
    for (std::size_t at = out.find(form); at != std::string::npos;
         at = out.find(form, at + mask.size()))
      out.replace(at, form.size(), mask);
  }
  return out;
}

}  // namespace ov
