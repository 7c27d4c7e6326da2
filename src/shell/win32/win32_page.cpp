// What the page in WebView2 may do: load the built-in assets from the private
// origin and nothing else, and reach the host's commands only from that origin.
#include <shlwapi.h>

#include "platform/win32/wide_win32.h"
#include "shell/assets.h"
#include "shell/win32/com_handler.h"
#include "shell/win32/panel_bridge.h"
#include "shell/win32/win32_panel.h"
#include "storage/log.h"

namespace ov::win32 {
namespace {

using Microsoft::WRL::ComPtr;

// Strings WebView2 hands over are the caller's to free.
std::string take(LPWSTR text) {
  // The text is copied out before the buffer is freed. A null pointer becomes an empty string, and
  // CoTaskMemFree accepts null, so both lines also hold for a getter that gave nothing.
  std::string out = text ? narrow(text) : std::string();
  ::CoTaskMemFree(text);
  return out;
}

// Asks the view for its address at the moment of the call, so an earlier yes is not reused after a
// navigation. A null view or a failed query counts as not ours, and take runs only once get_Source
// has filled the pointer.
bool on_our_page(ICoreWebView2* view) {
  LPWSTR source = nullptr;
  return view && SUCCEEDED(view->get_Source(&source)) && is_panel_uri(take(source));
}

void serve_asset(ICoreWebView2Environment* environment,
                 ICoreWebView2WebResourceRequestedEventArgs* args) {
  ComPtr<ICoreWebView2WebResourceRequest> request;
  LPWSTR uri = nullptr;
  if (FAILED(args->get_Request(&request)) || FAILED(request->get_Uri(&uri))) return;
  auto path = panel_asset_path(take(uri));
  // An address that gives no path and a path without an asset both end as an empty optional, so
  // both get the same 404 below.
  auto asset = path ? find_panel_asset(*path) : std::nullopt;
  ComPtr<ICoreWebView2WebResourceResponse> response;
  if (!asset) {
    environment->CreateWebResourceResponse(nullptr, 404, L"Not Found", L"", &response);
  } else {
    // The bytes are compiled in; the stream keeps its own copy.
    ComPtr<IStream> stream =
        adopt(::SHCreateMemStream(asset->bytes.data(), static_cast<UINT>(asset->bytes.size())));
    // One string carries all headers, parted by CRLF. The policy goes out with every asset found,
    // and nosniff holds the browser to the type declared here.
    const std::string headers =
        "Content-Type: " + std::string(asset->mime) +
        "\r\nContent-Security-Policy: " + std::string(kPanelContentSecurityPolicy) +
        "\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff";
    environment->CreateWebResourceResponse(stream.Get(), 200, L"OK", widen(headers).c_str(),
                                           &response);
  }
  // The pointer stays null if creating the response failed; the request is then left as it was.
  if (response) args->put_Response(response.Get());
}

// The address is moved into the task because the event's own strings are gone when the loop runs
// it. If the loop has ended, the post fails and the link is dropped.
void open_outside(Win32Shell::Impl& impl, std::string uri) {
  (void)post_to_loop(impl, [&impl, uri = std::move(uri)] {
    if (impl.handlers.command) (void)impl.handlers.command("open_in_browser", {{"url", uri}});
  });
}

// Immediate answers and those from a finished command both pass through here, so the origin check
// covers them alike.
void reply(ICoreWebView2* view, std::int64_t id, const Result<std::string>& value) {
  if (!on_our_page(view)) return;  // the page changed meanwhile
  view->PostWebMessageAsJson(widen(bridge_reply(id, value)).c_str());
}

void resize_window(Win32Shell::Impl& impl, const ResizeMessage& size) {
  if (impl.window == nullptr) return;
  const UINT dpi = ::GetDpiForWindow(impl.window);
  // The page asks for the inside of the window in logical pixels: a width of 520 at 144 dpi
  // becomes 520 * 144 / 96 = 780. The frame is added afterwards, for the same dpi.
  RECT r{0, 0, ::MulDiv(size.width, static_cast<int>(dpi), USER_DEFAULT_SCREEN_DPI),
         ::MulDiv(size.height, static_cast<int>(dpi), USER_DEFAULT_SCREEN_DPI)};
  ::AdjustWindowRectExForDpi(
      &r, static_cast<DWORD>(::GetWindowLongPtrW(impl.window, GWL_STYLE)), FALSE,
      static_cast<DWORD>(::GetWindowLongPtrW(impl.window, GWL_EXSTYLE)), dpi);
  // Adding the frame moves left and top below zero, so the outer size is the difference of the
  // edges, not right and bottom alone. False fits the window from its present corner instead of
  // centring it.
  place_window(impl.window, r.right - r.left, r.bottom - r.top, false);
}

// Every message is checked twice against our origin: the frame that sent it,
// and the document the view shows. Commands run on the loop after the event
// returns, and their answer goes only to our page.
void on_message(Win32Shell::Impl& impl, ICoreWebView2* view,
                ICoreWebView2WebMessageReceivedEventArgs* args) {
  LPWSTR source = nullptr;
  if (FAILED(args->get_Source(&source)) || !is_panel_uri(take(source)) || !on_our_page(view)) {
    host_log("webview: a message from outside the panel was ignored");
    return;
  }
  LPWSTR json = nullptr;
  if (FAILED(args->get_WebMessageAsJson(&json))) return;
  auto request = parse_bridge_request(take(json));
  // Without a parsed request there is no id to answer, so it is dropped; a request whose message
  // is bad still has its id and gets the error back.
  if (!request) return;
  if (!request->message) {
    reply(view, request->id, fail(request->message.error()));
    return;
  }
  if (auto* size = std::get_if<ResizeMessage>(&*request->message)) resize_window(impl, *size);
  if (auto* shown = std::get_if<ViewMessage>(&*request->message)) {
    impl.page_view = shown->view;
    // A minimised window still counts as visible here, so only a hidden one schedules the release.
    if (impl.window != nullptr && !::IsWindowVisible(impl.window)) schedule_release(impl);
  }
  auto* invoke = std::get_if<InvokeMessage>(&*request->message);
  if (invoke == nullptr) {
    // Resize and view messages are done by now and have no result; they are answered with the JSON
    // text null.
    reply(view, request->id, std::string("null"));
    return;
  }
  // The task holds its own reference, so the view object outlives a panel closed before the
  // command runs. The call is moved out of the request, which must not be read for it afterwards.
  ComPtr<ICoreWebView2> keep(view);
  (void)post_to_loop(impl, [&impl, keep, id = request->id, call = std::move(*invoke)] {
    if (!impl.handlers.command) return reply(keep.Get(), id, fail("the host is not ready"));
    auto result = impl.handlers.command(call.command, call.args);
    reply(keep.Get(), id, result ? Result<std::string>(*result) : fail(result.error()));
  });
}

void on_navigation(Win32Shell::Impl& impl, ICoreWebView2NavigationStartingEventArgs* args) {
  LPWSTR raw = nullptr;
  BOOL user = FALSE;
  if (FAILED(args->get_Uri(&raw))) return;
  std::string uri = take(raw);
  // If this query fails, the flag keeps its FALSE and the navigation is judged as not started by
  // the user.
  args->get_IsUserInitiated(&user);
  const Verdict verdict = judge_navigation(uri, user != FALSE);
  if (verdict == Verdict::allow) return;
  // Cancelling has to happen inside the event; only the hand-over to the browser waits for the
  // loop.
  args->put_Cancel(TRUE);
  host_log("webview: navigation away from the panel refused");
  if (verdict == Verdict::open_in_browser) open_outside(impl, std::move(uri));
}

void on_new_window(Win32Shell::Impl& impl, ICoreWebView2NewWindowRequestedEventArgs* args) {
  LPWSTR raw = nullptr;
  BOOL user = FALSE;
  // Handled without a new view: window.open gets null and nothing opens.
  args->put_Handled(TRUE);
  if (FAILED(args->get_Uri(&raw))) return;
  std::string uri = take(raw);
  args->get_IsUserInitiated(&user);
  if (judge_new_window(uri, user != FALSE) == Verdict::open_in_browser)
    open_outside(impl, std::move(uri));
}

// A page process that keeps dying would reload forever: a few reloads within
// a while, then the panel waits until the window is shown again.
constexpr std::size_t kPageReloadBudget = 3;
constexpr std::chrono::minutes kPageReloadSpan{5};

// Asking also spends: a yes is recorded as a reload, a refusal is not. With reloads at minutes 0,
// 1 and 2, a crash at minute 4 is refused; at minute 6 the first has aged out, two remain, and the
// reload is allowed.
bool page_reload_allowed(Win32Shell::Impl& impl) {
  const auto now = std::chrono::steady_clock::now();
  std::erase_if(impl.page_reloads, [&](auto at) { return now - at > kPageReloadSpan; });
  if (impl.page_reloads.size() >= kPageReloadBudget) return false;
  impl.page_reloads.push_back(now);
  return true;
}

// A page process that died or hangs gets the page again; a lost browser
// process takes the whole view with it, so the view is built anew. Both are
// acted on from the loop, once the runtime's event has returned.
void on_process_failed(Win32Shell::Impl& impl, ICoreWebView2ProcessFailedEventArgs* args) {
  COREWEBVIEW2_PROCESS_FAILED_KIND kind;
  if (FAILED(args->get_ProcessFailedKind(&kind))) return;
  // Exited and unresponsive pages share one budget; a lost browser process does not draw on it,
  // and other kinds are left alone.
  if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED ||
      kind == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE) {
    if (!page_reload_allowed(impl)) {
      (void)post_to_loop(impl, [&impl] { lose_panel(impl, "page process keeps ending"); });
      return;
    }
    host_log("webview: page process ended — reloading the panel");
    (void)post_to_loop(impl, [&impl] {
      // Looked up when the task runs, since the panel may have been closed or rebuilt since the
      // event.
      if (impl.panel && impl.panel->view) impl.panel->view->Navigate(widen(kPanelPageUrl).c_str());
    });
  } else if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED) {
    host_log("webview: browser process ended — rebuilding the panel");
    (void)post_to_loop(impl, [&impl] {
      close_panel(impl);
      // The window may have been destroyed before this task ran; then the old panel is closed and
      // none is built.
      if (impl.window != nullptr) create_panel(impl);
    });
  }
}

}  // namespace

// Call this before the first navigation: the script reaches only documents created after it is
// added. The handlers keep a reference to impl, which must outlive the view.
void attach_page_handlers(Win32Shell::Impl& impl, PanelView& panel) {
  ICoreWebView2* view = panel.view.Get();
  EventRegistrationToken token;
  view->AddScriptToExecuteOnDocumentCreated(widen(bridge_script(panel.resumed)).c_str(), nullptr);
  // WebResourceRequested is raised only for addresses that match a filter, so serve_asset depends
  // on this line.
  view->AddWebResourceRequestedFilter(widen(kPanelRequestFilter).c_str(),
                                      COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
  // The handler owns this reference, so it does not depend on the PanelView staying in place.
  ComPtr<ICoreWebView2Environment> environment = panel.environment;
  view->add_WebResourceRequested(
      handler<ICoreWebView2WebResourceRequestedEventHandler>(
          IID_ICoreWebView2WebResourceRequestedEventHandler,
          [environment](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) {
            serve_asset(environment.Get(), args);
            return S_OK;
          })
          .Get(),
      &token);
  view->add_NavigationStarting(
      handler<ICoreWebView2NavigationStartingEventHandler>(
          IID_ICoreWebView2NavigationStartingEventHandler,
          [&impl](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
            on_navigation(impl, args);
            return S_OK;
          })
          .Get(),
      &token);
  view->add_NewWindowRequested(
      handler<ICoreWebView2NewWindowRequestedEventHandler>(
          IID_ICoreWebView2NewWindowRequestedEventHandler,
          [&impl](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
            on_new_window(impl, args);
            return S_OK;
          })
          .Get(),
      &token);
  view->add_WebMessageReceived(
      handler<ICoreWebView2WebMessageReceivedEventHandler>(
          IID_ICoreWebView2WebMessageReceivedEventHandler,
          [&impl](ICoreWebView2* sender, ICoreWebView2WebMessageReceivedEventArgs* args) {
            on_message(impl, sender, args);
            return S_OK;
          })
          .Get(),
      &token);
  view->add_PermissionRequested(
      handler<ICoreWebView2PermissionRequestedEventHandler>(
          IID_ICoreWebView2PermissionRequestedEventHandler,
          [](ICoreWebView2*, ICoreWebView2PermissionRequestedEventArgs* args) {
            // Denied whatever the kind of permission, without asking the user.
            args->put_State(COREWEBVIEW2_PERMISSION_STATE_DENY);
            return S_OK;
          })
          .Get(),
      &token);
  view->add_ProcessFailed(handler<ICoreWebView2ProcessFailedEventHandler>(
                              IID_ICoreWebView2ProcessFailedEventHandler,
                              [&impl](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args) {
                                on_process_failed(impl, args);
                                return S_OK;
                              })
                              .Get(),
                          &token);
}

// Runs on the loop's thread, where emit posts it, as the view may be used only on the thread that
// made it. False means no panel, another document in the view, or a failed post; the event is not
// kept for later.
bool post_to_page(Win32Shell::Impl& impl, const std::string& json) {
  if (!impl.panel || !impl.panel->view || !on_our_page(impl.panel->view.Get())) return false;
  return SUCCEEDED(impl.panel->view->PostWebMessageAsJson(widen(json).c_str()));
}

}  // namespace ov::win32
