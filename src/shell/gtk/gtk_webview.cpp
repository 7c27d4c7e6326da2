// The panel page inside WebKitGTK: served from the built-in assets through one
// custom scheme, given the bridge before its scripts run, and locked to its own
// origin so no other page can ever reach the host's commands.
#include "platform/env.h"
#include "platform/files.h"
#include "shell/assets.h"
#include "shell/gtk/gtk_internal.h"
#include "storage/locations.h"
#include "storage/log.h"

namespace ov::gtk {
namespace {

constexpr char kNotOurPage[] = "the bridge answers only the built-in panel page";

void serve_panel_asset(WebKitURISchemeRequest* request, gpointer) {
  auto path = panel_asset_path(webkit_uri_scheme_request_get_uri(request));
  auto asset = path ? find_panel_asset(*path) : std::nullopt;
  if (!asset) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The bytes are compiled in and live as long as the program.
  GInputStream* stream =
      g_memory_input_stream_new_from_data(asset->bytes.data(), asset->bytes.size(), nullptr);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->bytes.size()));
  const std::string mime(asset->mime);
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy",
                              std::string(kPanelContentSecurityPolicy).c_str());
  soup_message_headers_append(headers, "Content-Type", mime.c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

bool on_our_page(GtkShell::Impl& impl) {
  if (!impl.view) return false;
  const char* uri = webkit_web_view_get_uri(impl.view);
  return uri && is_panel_uri(uri);
}

void reply_error(WebKitScriptMessageReply* reply, const std::string& text) {
  webkit_script_message_reply_return_error_message(reply, text.c_str());
}

void answer_invoke(GtkShell::Impl& impl, InvokeMessage message, WebKitScriptMessageReply* reply,
                   JSCContext* context) {
  if (!on_our_page(impl)) {
    reply_error(reply, kNotOurPage);
  } else if (!impl.handlers.command) {
    reply_error(reply, "the host is not ready");
  } else if (auto result = impl.handlers.command(message.command, message.args)) {
    JSCValue* value = jsc_value_new_string(context, result->c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
  } else {
    reply_error(reply, result.error());
  }
  webkit_script_message_reply_unref(reply);
  g_object_unref(context);
}

// Every message is checked against the page the view shows: a page that got
// there some other way must not run commands.
gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer data) {
  auto& impl = *static_cast<GtkShell::Impl*>(data);
  if (!on_our_page(impl)) {
    reply_error(reply, kNotOurPage);
    return TRUE;
  }
  if (!jsc_value_is_string(value)) {
    reply_error(reply, "bridge: malformed message");
    return TRUE;
  }
  gchar* text = jsc_value_to_string(value);
  auto message = parse_bridge_message(text);
  g_free(text);
  if (!message) {
    reply_error(reply, message.error());
    return TRUE;
  }
  if (!std::holds_alternative<InvokeMessage>(*message)) {
    if (auto* resize = std::get_if<ResizeMessage>(&*message); resize && impl.window)
      gtk_window_resize(GTK_WINDOW(impl.window), resize->width, resize->height);
    if (auto* shown = std::get_if<ViewMessage>(&*message)) on_page_view(impl, shown->view);
    JSCValue* null = jsc_value_new_null(jsc_value_get_context(value));
    webkit_script_message_reply_return_value(reply, null);
    g_object_unref(null);
    return TRUE;
  }
  // Commands run on the main loop after this signal returns; the page's promise
  // waits for the answer however long the command takes.
  webkit_script_message_reply_ref(reply);
  JSCContext* context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  post_to_loop([&impl, invoke = std::get<InvokeMessage>(std::move(*message)), reply,
                context]() mutable { answer_invoke(impl, std::move(invoke), reply, context); });
  return TRUE;
}

const char* navigation_target(WebKitPolicyDecision* decision) {
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(navigation);
  return webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
}

// Only the built-in page may load, in the view or any frame; links to the
// studio go through open_in_browser. No new windows at all.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  const char* uri = navigation_target(decision);
  if (uri && is_panel_uri(uri)) {
    webkit_policy_decision_use(decision);
  } else {
    host_log("webview: navigation away from the panel refused");
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event == WEBKIT_LOAD_FINISHED) arm_settle(*static_cast<GtkShell::Impl*>(data));
}

gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  webkit_permission_request_deny(request);
  return TRUE;
}

void install_bridge_script(WebKitUserContentManager* content, bool resumed) {
  webkit_user_content_manager_remove_all_scripts(content);
  const std::string source = bridge_script(resumed);
  WebKitUserScript* script =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

// A page on the host view comes back there as a rebuilt page does, without
// the first start's auto-start.
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                               gpointer data) {
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  auto& impl = *static_cast<GtkShell::Impl*>(data);
  host_log("webview: page process ended — reloading the panel");
  install_bridge_script(webkit_web_view_get_user_content_manager(view),
                        impl.page_view == PageView::host);
  impl.page_view = PageView::welcome;
  webkit_web_view_load_uri(view, std::string(kPanelPageUrl).c_str());
}

// The folder of the module WebKit loads into the page process: beside the
// program in the build tree, under lib/ once installed. Only the program's own
// folders are looked in.
std::optional<std::filesystem::path> page_modules_dir() {
  const auto exe = current_exe();
  if (!exe) return std::nullopt;
  const auto bin = exe->parent_path();
  for (const auto& dir :
       {bin / "page-modules", (bin / OV_PAGE_MODULES_FROM_BIN).lexically_normal()}) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(dir / "liborvik-vask-page.so", ec)) return dir;
  }
  return std::nullopt;
}

WebKitWebContext* create_context() {
  // The page keeps a couple of local settings; everything lives in the user
  // data folder beside the host's other files.
  const auto base = user_data_dir() / "webview";
  // WebKit would make the folders with the umask's modes; the page's storage is the user's own.
  (void)create_private_folders(base);
  const std::string data_dir = (base / "data").string();
  const std::string cache_dir = (base / "cache").string();
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  if (const auto modules = page_modules_dir()) {
    webkit_web_context_set_web_extensions_directory(context, modules->string().c_str());
  } else {
    host_log("webview: the page module is missing; the page process keeps its start-up pages");
  }
  const std::string scheme(kPanelScheme);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve_panel_asset, nullptr,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  return context;
}

// A static panel: no GPU compositing, media, WebGL or developer tools.
WebKitSettings* create_settings() {
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_hardware_acceleration_policy(settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_webgl(settings, FALSE);
  webkit_settings_set_enable_webaudio(settings, FALSE);
  webkit_settings_set_enable_media(settings, FALSE);
  webkit_settings_set_enable_media_stream(settings, FALSE);
  webkit_settings_set_enable_mediasource(settings, FALSE);
  webkit_settings_set_enable_encrypted_media(settings, FALSE);
  webkit_settings_set_enable_webrtc(settings, FALSE);
  webkit_settings_set_enable_page_cache(settings, FALSE);
  webkit_settings_set_enable_html5_database(settings, FALSE);
  webkit_settings_set_enable_html5_local_storage(settings, TRUE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  return settings;
}

WebKitUserContentManager* create_content_manager(GtkShell::Impl& impl, bool resumed) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const std::string channel(kBridgeChannel);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, channel.c_str(),
                                                                         nullptr);
  const std::string signal = "script-message-with-reply-received::" + channel;
  g_signal_connect(content, signal.c_str(), G_CALLBACK(on_bridge_message), &impl);
  install_bridge_script(content, resumed);
  return content;
}

}  // namespace

void create_panel_view(GtkShell::Impl& impl, bool resumed) {
  // The context carries the scheme handler and the data manager, and with them
  // the network process: it lives exactly as long as a view does.
  if (!impl.context) impl.context = create_context();
  WebKitUserContentManager* content = create_content_manager(impl, resumed);
  WebKitSettings* settings = create_settings();
  auto* view =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl.context,
                                   "user-content-manager", content, "settings", settings, nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &impl);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &impl);
  impl.view = view;
  impl.page_view = PageView::welcome;  // until the new page says otherwise
  gtk_container_add(GTK_CONTAINER(impl.overlay), GTK_WIDGET(view));
  gtk_widget_show(GTK_WIDGET(view));
  webkit_web_view_load_uri(view, std::string(kPanelPageUrl).c_str());
}

void release_panel_view(GtkShell::Impl& impl) {
  WebKitWebView* view = std::exchange(impl.view, nullptr);
  if (!view) return;
  webkit_web_view_terminate_web_process(view);
  gtk_widget_destroy(GTK_WIDGET(view));
  g_clear_object(&impl.context);
}

}  // namespace ov::gtk
