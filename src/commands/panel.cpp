/*
 * Binds each command name the page may call to its argument names and a small adapter around the
 * real function. The adapters bring the different return types to one Result<Json>: a plain
 * success becomes JSON null, an error keeps its text. CommandTable checks the arguments before an
 * adapter runs, so the adapters index them without looking.
 */
#include "commands/panel.h"

#include "commands/access.h"
#include "hardware/hardware.h"
#include "storage/prefs.h"

namespace ov {
namespace {

Result<Json> null_or(const Status& status) {
  if (!status) return fail(status.error());
  return nullptr;
}

}  // namespace

std::vector<Command> panel_command_list() {
  using A = const CommandArgs&;
  // a[0] and a[1] follow the order of the names declared beside them, so the two must change
  // together.
  return {
      {"get_panel_state", {}, [](App& app, A) -> Result<Json> { return get_panel_state(app); }},
      {"get_saved_setup",
       {},
       [](App&, A) -> Result<Json> { return Json::parse(saved_setup_json(load_saved_setup())); }},
      {"fetch_setup_status", {}, [](App&, A) { return fetch_setup_status(); }},
      {"start_server",
       {},
       [](App& app, A) -> Result<Json> {
         // Null means only that the request was taken; the outcome shows in a later
         // get_panel_state.
         start_server(app);
         return nullptr;
       }},
      {"stop_server",
       {},
       [](App& app, A) -> Result<Json> {
         stop_server(app);
         return nullptr;
       }},
      {"save_locale", {"locale"}, [](App&, A a) { return null_or(save_locale(a[0])); }},
      {"probe_hardware",
       {},
       [](App&, A) -> Result<Json> { return hardware_info_json(probe_hardware()); }},
      {"complete_welcome", {"modelId"}, [](App&, A a) { return null_or(complete_welcome(a[0])); }},
      {"configure_first_run",
       {"modelId", "hfToken"},
       [](App& app, A a) { return null_or(configure_first_run(app, a[0], a[1])); }},
      {"list_access_urls",
       {},
       [](App&, A) -> Result<Json> {
         // On a cache miss this call itself waits up to 400 ms for the Tailscale lookup.
         return access_urls_json(list_access_urls(system_access_url_sources()));
       }},
      {"open_in_browser", {"url"}, [](App&, A a) { return null_or(open_in_browser(a[0])); }},
  };
}

Result<CommandTable> panel_commands() {
  return CommandTable::build(panel_command_list());
}

}  // namespace ov
