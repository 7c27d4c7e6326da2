#include "storage/prefs_format.h"

#include "platform/text.h"

namespace ov {
namespace {

using nlohmann::json;

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

// Invalid UTF-8 inside a value handed to us is written as U+FFFD instead of throwing.
std::string dump(const json& value, int indent) {
  return value.dump(indent, ' ', false, json::error_handler_t::replace);
}

json parse_or_discard(std::string_view text, const json::parser_callback_t& callback = nullptr) {
  try {
    return json::parse(text.begin(), text.end(), callback, false);
  } catch (const json::exception&) {
    // Thrown only by a callback; with allow_exceptions off the parser itself reports by discarding.
    return json(json::value_t::discarded);
  }
}

// A field of host.json, by its name and its alias.
struct Field {
  std::string_view name, alias;
  bool matches(const std::string& key) const { return key == name || key == alias; }
};
constexpr Field kWelcomeField{"welcomeCompleted", "welcome_completed"};
constexpr Field kModelField{"modelId", "model_id"};

const json* member(const json& object, const Field& field) {
  for (auto key : {field.name, field.alias}) {
    if (auto it = object.find(key); it != object.end()) return &*it;
  }
  return nullptr;
}

bool is_exact(const json& value, std::string_view text) {
  return value.is_string() && value.get_ref<const std::string&>() == text;
}

}  // namespace

HostPrefs parse_host_prefs(std::string_view text) {
  // The parser would skip a byte-order mark by itself; the file format has none.
  if (text.starts_with(kUtf8Bom) || !is_valid_utf8(text)) return {};
  // A field given twice (also under name and alias) makes the file ambiguous:
  // the parser alone would let the later one win silently.
  bool ambiguous = false, seen_welcome = false, seen_model = false;
  auto watch_keys = [&](int depth, json::parse_event_t event, json& parsed) {
    if (depth == 1 && event == json::parse_event_t::key) {
      const auto& key = parsed.get_ref<const std::string&>();
      auto note = [&](const Field& field, bool& seen) {
        if (!field.matches(key)) return;
        ambiguous = ambiguous || seen;
        seen = true;
      };
      note(kWelcomeField, seen_welcome);
      note(kModelField, seen_model);
    }
    return true;
  };
  const json value = parse_or_discard(text, watch_keys);
  if (value.is_discarded() || ambiguous || !value.is_object()) return {};

  HostPrefs prefs;
  if (const json* welcome = member(value, kWelcomeField)) {
    if (!welcome->is_boolean()) return {};
    prefs.welcome_completed = welcome->get<bool>();
  }
  if (const json* model = member(value, kModelField)) {
    if (model->is_string()) {
      prefs.model_id = model->get<std::string>();
    } else if (!model->is_null()) {
      return {};
    }
  }
  return prefs;
}

std::string host_prefs_text(const HostPrefs& prefs) {
  const json model = prefs.model_id ? json(*prefs.model_id) : json(nullptr);
  return std::string("{\n  \"welcomeCompleted\": ") + (prefs.welcome_completed ? "true" : "false") +
         ",\n  \"modelId\": " + dump(model, -1) + "\n}";
}

std::optional<json> parse_settings(std::string_view text) {
  if (!is_valid_utf8(text) || json_nesting_exceeds(text, kMaxJsonNesting)) return std::nullopt;
  json value = parse_or_discard(text);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

std::string settings_text(const json& settings) {
  // json objects keep their members in a std::map of std::string, which orders
  // keys by unsigned byte value: the sorted form comes for free at every depth.
  return dump(settings, 2) + "\n";
}

json merged_settings(json settings, const json& patch) {
  if (patch.is_object()) {
    for (const auto& [key, value] : patch.items()) settings[key] = value;
  }
  return settings;
}

SavedSetup saved_setup_from(const HostPrefs& prefs, const json& settings) {
  SavedSetup setup{prefs.welcome_completed, prefs.model_id, false, std::nullopt, std::nullopt};
  if (!settings.is_object()) return setup;
  if (!setup.model_id) {
    if (auto it = settings.find("model_id"); it != settings.end() && it->is_string()) {
      setup.model_id = it->get<std::string>();
    }
  }
  if (auto it = settings.find("hf_token"); it != settings.end() && it->is_string()) {
    const auto& token = it->get_ref<const std::string&>();
    if (token.starts_with(kHubTokenPrefix)) setup.hf_token = token;
  }
  if (auto it = settings.find("locale"); it != settings.end()) {
    if (is_exact(*it, "en") || is_exact(*it, "ja")) setup.locale = it->get<std::string>();
  }
  setup.has_token = setup.hf_token.has_value();
  return setup;
}

std::string saved_setup_json(const SavedSetup& setup) {
  auto optional_text = [](const std::optional<std::string>& text) {
    return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
  };
  nlohmann::ordered_json out;
  out["welcomeCompleted"] = setup.welcome_completed;
  out["modelId"] = optional_text(setup.model_id);
  out["hasToken"] = setup.has_token;
  out["hfToken"] = optional_text(setup.hf_token);
  out["locale"] = optional_text(setup.locale);
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string damaged_copy_name(std::string_view file_name, std::int64_t unix_seconds, int attempt) {
  std::string name(file_name);
  name += ".corrupt-" + std::to_string(unix_seconds);
  if (attempt > 0) name += "-" + std::to_string(attempt + 1);
  return name;
}

}  // namespace ov
