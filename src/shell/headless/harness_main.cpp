// orvik-vask-harness: the real host core with the headless shell, served over
// loopback HTTP so the panel page can run in a browser and tests can drive every
// command, tray event and window event. A test tool; never shipped.
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/lifecycle.h"
#include "app/tray.h"
#include "commands/panel.h"
#include "platform/signals.h"
#include "platform/system.h"
#include "shell/assets.h"
#include "shell/headless/headless_shell.h"
#include "shell/headless/http_server.h"

namespace {

using ov::Json;

std::string dump(const Json& value) {
  // With the replace handler, invalid UTF-8 in a string becomes U+FFFD; the default handler would
  // throw in the middle of a reply.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

using ov::HttpReply;
using ov::HttpRequest;

void reply_json(HttpReply& res, int status, const Json& value) {
  res.status = status;
  res.set_content(dump(value), "application/json");
}

void reply_error(HttpReply& res, int status, const std::string& text) {
  reply_json(res, status, Json{{"error", text}});
}

// A missing or non-numeric value gives 0, which leaves the choice of port to the system. A
// trailing "--port" with nothing after it is ignored, as the loop stops one short of the end.
int parse_port(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--port") == 0) return std::atoi(argv[i + 1]);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  ov::restrict_library_search();
  ov::set_process_app_id();
  auto shell = std::make_shared<ov::HeadlessShell>(ov::default_resource_dir());
  auto app = ov::App::create(shell);
  auto table = ov::panel_commands();
  if (!table) {
    std::fprintf(stderr, "error while building Orvik Vask desktop: %s\n", table.error().c_str());
    return 1;
  }
  // The shell's exit request: the same path as a log-off on the desktop.
  auto request_exit = [shell, app] {
    (void)shell->post([shell, app] {
      // Both calls run on the loop's thread and in this order. request_exit only records the code,
      // so run_loop still works off whatever is queued before it returns.
      ov::on_exit_requested(*app);
      (void)shell->request_exit(0);
    });
  };
  ov::route_termination_signals(request_exit);

  ov::HttpServer server;
  // Handlers run on connection threads, while the app is driven on the loop's thread. run_on_loop
  // blocks until the task is done, which is why the tasks may capture these locals by reference.
  server.route("POST", "/invoke/*", [&](const HttpRequest& req, HttpReply& res) {
    const std::string& name = req.params[0];
    // An empty body stands for an empty argument object. Parsing runs with exceptions off, so bad
    // JSON comes back as a discarded value and is answered with 400.
    nlohmann::json args = req.body.empty() ? nlohmann::json::object()
                                           : nlohmann::json::parse(req.body, nullptr, false);
    if (args.is_discarded()) return reply_error(res, 400, "the body is not JSON");
    ov::CommandOutcome outcome;
    // False means the task was never queued and `outcome` was not filled in, so it must not be
    // read.
    if (!shell->run_on_loop([&] { outcome = table->dispatch(*app, name, args); }))
      return reply_error(res, 503, "the host is exiting");
    if (outcome) return reply_json(res, 200, *outcome);
    const int status = outcome.error().kind == ov::CommandError::Kind::not_found ? 404 : 400;
    reply_error(res, status, outcome.error().text);
  });
  server.route("GET", "/events", [&](const HttpRequest&, HttpReply& res) {
    Json list = Json::array();
    // events() hands out a copy taken under the shell's lock, so this needs no trip through the
    // loop. Nothing is removed: each call lists the events from the start of the run.
    for (const auto& e : shell->events())
      list.push_back(
          Json{{"event", e.name}, {"payload", Json::parse(e.payload_json, nullptr, false)}});
    reply_json(res, 200, list);
  });
  server.route("GET", "/tray", [&](const HttpRequest&, HttpReply& res) {
    Json tray;
    // Label and visibility are read in one task, so no other task can change one of them between
    // the two reads.
    if (!shell->run_on_loop([&] {
          tray =
              Json{{"toggle", shell->toggle_label()}, {"windowVisible", shell->window_visible()}};
        }))
      return reply_error(res, 503, "the host is exiting");
    reply_json(res, 200, tray);
  });
  server.route("POST", "/tray/menu/*", [&](const HttpRequest& req, HttpReply& res) {
    const std::string& id = req.params[0];
    // The reply waits for the handler to finish, so a test may ask for /tray or /events right
    // afterwards and see the effect.
    shell->run_on_loop([&] { ov::on_tray_menu_event(*app, id); });
    reply_json(res, 200, nullptr);
  });
  server.route("POST", "/tray/click/*", [&](const HttpRequest& req, HttpReply& res) {
    const std::string& button = req.params[0];
    if (button != "left" && button != "right") return reply_error(res, 404, "not found");
    const bool left = button == "left";
    shell->run_on_loop([&] {
      using E = ov::TrayIconEvent;
      // Press and release share one task, so nothing else on the loop comes between them.
      ov::on_tray_icon_event(*app, left ? E::left_press : E::right_press);
      ov::on_tray_icon_event(*app, left ? E::left_release : E::right_release);
    });
    reply_json(res, 200, nullptr);
  });
  server.route("POST", "/window/close", [&](const HttpRequest&, HttpReply& res) {
    bool cancelled = false;
    shell->run_on_loop([&] {
      // A close that is not cancelled hides the window here; a cancelled one leaves its visibility
      // to the app.
      cancelled = ov::on_window_close_requested(*app);
      if (!cancelled) shell->set_window_visible(false);
    });
    reply_json(res, 200, Json{{"cancelled", cancelled}});
  });
  server.route("POST", "/exit", [&](const HttpRequest&, HttpReply& res) {
    // This only posts the request. The reply still goes out, because main joins the HTTP thread,
    // which waits for open connections.
    request_exit();
    reply_json(res, 200, nullptr);
  });

  // Registered last: the first matching pattern wins.
  server.route("GET", "/**", [](const HttpRequest& req, HttpReply& res) {
    // The parameter is the path without its leading slash: "/a/b.js" asks for "a/b.js", and "/"
    // asks for the empty name.
    auto asset = ov::find_panel_asset(req.params[0]);
    if (!asset) return reply_error(res, 404, "not found");
    res.set_header("Content-Security-Policy", std::string(ov::kPanelContentSecurityPolicy));
    res.set_header("Cache-Control", "no-store");
    res.set_content(
        std::string(reinterpret_cast<const char*>(asset->bytes.data()), asset->bytes.size()),
        std::string(asset->mime));
  });
  // Queued before the address is printed: every request that reaches the loop
  // comes after the start-up routine, as the window's first events do.
  (void)shell->post([&] {
    if (auto started = ov::run_startup_routine(*app); !started) {
      std::fprintf(stderr, "error while building Orvik Vask desktop: %s\n",
                   started.error().c_str());
      // This runs inside run_loop, when the HTTP thread may already be serving. _Exit ends the
      // process at once, without destructors and without waiting for connections.
      std::_Exit(1);
    }
  });
  const int wanted = parse_port(argc, argv);
  // The range is checked before the cast, which would otherwise wrap: 70000 would silently become
  // port 4464.
  const auto port = wanted >= 0 && wanted <= 65535
                        ? server.bind(static_cast<std::uint16_t>(wanted))
                        : ov::Result<std::uint16_t>(ov::fail("not a port"));
  if (!port) {
    std::fprintf(stderr, "error while building Orvik Vask desktop: cannot listen on port %d\n",
                 wanted);
    return 1;
  }
  std::printf("http://127.0.0.1:%d/\n", static_cast<int>(*port));
  // Stdout is fully buffered when it is a pipe, so without the flush a test waiting for the
  // address would not see it.
  std::fflush(stdout);
  std::thread http([&] { server.listen(); });

  // The order matters. Once the loop has ended, later posts are refused, so requests in flight
  // finish instead of hanging; stop and join then wait for them, and on_exit runs with no handler
  // left that could use the app.
  const int code = shell->run_loop();
  server.stop();
  http.join();
  ov::on_exit(*app);
  return code;
}
