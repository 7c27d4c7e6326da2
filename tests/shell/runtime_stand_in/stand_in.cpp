// A stand-in for the WebView2 runtime and its loader, for the shell's tests
// only: the loader's two entry points and the 1.0 objects the shell calls,
// written against the C form of the SDK's interfaces so that every slot the
// shell never calls answers E_NOTIMPL. Like the runtime, it completes a
// creation and raises the events a navigation causes later, from the thread's
// message loop, never inside the call that caused them.
#define CINTERFACE
#define COBJMACROS
#define OVWV_BUILDING

#include <objbase.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <WebView2.h>

#include "stand_in.h"

namespace {

// Any slot not implemented: the x64 calling convention lets one function with
// no parameters stand for every signature.
HRESULT STDMETHODCALLTYPE not_implemented() {
  return E_NOTIMPL;
}
using AnySlot = HRESULT(STDMETHODCALLTYPE*)();

// Starts every interface table: each pointer-sized step is filled with the same function, and the
// caller then overwrites the slots it supports. A slot left out this way returns E_NOTIMPL when
// called.
template <class Vtbl>
Vtbl all_not_implemented() {
  // Left uninitialised on purpose of the loop below, which covers every byte. That holds only
  // while Vtbl is made of nothing but function pointers, as COM's C tables are.
  Vtbl table;
  const AnySlot slot = not_implemented;
  for (std::size_t at = 0; at < sizeof table; at += sizeof slot)
    std::memcpy(reinterpret_cast<char*>(&table) + at, &slot, sizeof slot);
  return table;
}

// Turns a UTF-16 string into UTF-8 for the call log and the response fields. Null gives the text
// "(null)", and a failed conversion gives an empty string.
std::string utf8(const wchar_t* text) {
  if (text == nullptr) return "(null)";
  // With a length of -1 the size includes the terminator: for "abc" it is 4, so the string is made
  // 3 long. The second call writes the fourth byte, a zero, over the string's own terminator. An
  // empty text gives size 1 and needs no second call.
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(size > 0 ? size - 1 : 0, '\0');
  if (size > 1) ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
  return out;
}

// Strings handed out through COM getters are freed by the caller with CoTaskMemFree, so they must
// come from CoTaskMemAlloc and not from new or malloc. The extra character is the terminator.
// Gives null when the allocation fails.
LPWSTR task_copy(const std::wstring& text) {
  auto* out = static_cast<LPWSTR>(::CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
  if (out) std::memcpy(out, text.c_str(), (text.size() + 1) * sizeof(wchar_t));
  return out;
}

// Every object of the stand-in: its count, and never freed before a reset, so
// that one released too often is seen rather than a crash.
struct Object {
  // Must stay the first member, with no virtual function in this type or a derived one: the C form
  // of an interface is a struct holding just a table pointer, so an Object* and the interface
  // pointer must be the same address. The table's address also tells drop_holdings which kind of
  // object it has.
  const void* vtbl;
  // The creation reference. Whoever calls make owns it and must drop it or hand it on.
  LONG refs = 1;
  // The interfaces query_interface admits to, besides IUnknown.
  std::vector<IID> iids;
};

struct State {
  bool installed = true;
  // This result and the next are read when the completion runs, not when creation is asked for, so
  // a test can still change them while completions are held.
  HRESULT environment_result = S_OK;
  HRESULT controller_result = S_OK;
  bool hold = false;
  // The highest settings interface offered, from 0 (none) to 6. It is read when a controller is
  // made, so it must be set before that completion runs.
  int settings_version = 6;
  bool controller2 = true;
  // One line per recorded call, in order. Calls refused because the view or controller is closed
  // are not recorded.
  std::vector<std::string> calls;
  std::vector<std::unique_ptr<Object>> objects;  // owners of every object made
  bool over_released = false;
  std::deque<std::function<void()>> queue;  // for the message loop
  std::deque<std::function<void()>> held;   // completions waiting for release
  // The current address. There is one for all views, and making a new controller sets it back to
  // about:blank.
  std::wstring source;
  // Not a counted reference. It stays readable after the view is closed or released because
  // objects are kept until a reset, so users check its closed flag.
  struct View* view = nullptr;  // the newest view
  int controllers = 0;
  // OvwvResponse.body points into this string, so that pointer lasts until the next answered
  // request is read or the state is reset.
  std::string body;  // of the last resource response read
  HWND window = nullptr;
};
// No lock guards this, so the shell's calls, the control functions and the message loop must all
// run on one thread.
State g;

void record(std::string line) {
  g.calls.push_back(std::move(line));
}

// The message carries no data: it only says that one more task is waiting in g.queue.
constexpr UINT kRunQueued = WM_APP + 7;

// Runs one task for each message. Tasks run in the order queued, whichever message wakes them.
LRESULT CALLBACK queue_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message != kRunQueued) return ::DefWindowProcW(hwnd, message, wparam, lparam);
  // Messages already posted outlive a reset that cleared the queue, so one may arrive with nothing
  // to run.
  if (g.queue.empty()) return 0;
  // The task is moved out and removed before it runs, because it may queue more tasks, pump
  // messages itself or reset the state.
  auto task = std::move(g.queue.front());
  g.queue.pop_front();
  task();
  return 0;
}

// Later, from the message loop of the thread that made the first object.
void later(std::function<void()> task) {
  // The window is made on first use and then kept. Window messages go to the thread that created
  // it, so that thread must pump messages or no task runs.
  if (g.window == nullptr) {
    WNDCLASSW cls{};
    cls.lpfnWndProc = queue_proc;
    cls.hInstance = ::GetModuleHandleW(nullptr);
    cls.lpszClassName = L"OvWebView2StubQueue";
    ::RegisterClassW(&cls);
    // HWND_MESSAGE makes a message-only window: it is never shown, and exists to receive the
    // posts.
    g.window = ::CreateWindowExW(0, cls.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                 cls.hInstance, nullptr);
  }
  // Queued before posting, so that the message always has its task waiting when it is handled.
  g.queue.push_back(std::move(task));
  ::PostMessageW(g.window, kRunQueued, 0, 0);
}

// Makes an object with a count of 1 and gives the caller that reference. The memory belongs to
// g.objects, so the raw pointer stays valid when the count reaches zero, until the next reset.
template <class T>
T* make(const void* vtbl, std::initializer_list<IID> iids) {
  auto object = std::make_unique<T>();
  object->vtbl = vtbl;
  object->iids.assign(iids);
  T* raw = object.get();
  g.objects.push_back(std::move(object));
  return raw;
}

// Also the slot AddRef of every table here. The count is a plain increment, not an interlocked
// one, which relies on single-thread use.
ULONG STDMETHODCALLTYPE add_ref(IUnknown* self) {
  return static_cast<ULONG>(++reinterpret_cast<Object*>(self)->refs);
}

// What an object holds of others, let go when its count reaches zero.
void drop_holdings(Object* object);

ULONG STDMETHODCALLTYPE release(IUnknown* self) {
  auto* object = reinterpret_cast<Object*>(self);
  // A count already at zero means a release without a matching reference. It is noted for
  // ovwv_over_released, and the count stays at zero.
  if (object->refs <= 0) {
    g.over_released = true;
    return 0;
  }
  const LONG left = --object->refs;
  // Runs on the step from 1 to 0. The object itself stays in memory, but the references it had on
  // others are given up, so their counts fall as they would with a real deletion.
  if (left == 0) drop_holdings(object);
  return static_cast<ULONG>(left);
}

// Answers from the object's own list of interfaces, which is how a test makes the runtime look
// older: an IID left out gives E_NOINTERFACE even though the table has the slots.
HRESULT STDMETHODCALLTYPE query_interface(IUnknown* self, REFIID iid, void** out) {
  if (out == nullptr) return E_POINTER;
  auto* object = reinterpret_cast<Object*>(self);
  *out = nullptr;
  if (IsEqualIID(iid, IID_IUnknown)) {
    *out = self;
  } else {
    for (const IID& known : object->iids)
      if (IsEqualIID(iid, known)) *out = self;
  }
  if (*out == nullptr) return E_NOINTERFACE;
  // A pointer handed out by QueryInterface carries a reference the caller must release.
  add_ref(self);
  return S_OK;
}

// The casts are needed because each C table declares its own interface type as the first
// parameter. The functions can be shared because every object starts with Object.
template <class Vtbl>
void set_unknown(Vtbl& table) {
  table.QueryInterface = reinterpret_cast<decltype(table.QueryInterface)>(query_interface);
  table.AddRef = reinterpret_cast<decltype(table.AddRef)>(add_ref);
  table.Release = reinterpret_cast<decltype(table.Release)>(release);
}

// Through the object's own table: handlers are the shell's objects.
template <class I>
void hold(I* com) {
  auto* unknown = reinterpret_cast<IUnknown*>(com);
  if (unknown) unknown->lpVtbl->AddRef(unknown);
}
// The counterpart of hold. Like it, does nothing on null, so optional references need no check at
// the call.
template <class I>
void drop(I* com) {
  auto* unknown = reinterpret_cast<IUnknown*>(com);
  if (unknown) unknown->lpVtbl->Release(unknown);
}
// Clearing the pointer keeps a later pass over the same field, by put_Response or drop_holdings,
// from releasing the reference twice.
template <class I>
void let_go(I*& com) {
  drop(com);
  com = nullptr;
}

// --- Settings -------------------------------------------------------------

struct Settings : Object {};

// Makes a setter that logs its name and value, such as "put_IsScriptEnabled 0", and stores
// nothing. The lambda captures nothing, so it converts to the plain function pointer a table slot
// needs.
#define OVWV_PUT_FLAG(name)                               \
  [](ICoreWebView2Settings6*, BOOL value) -> HRESULT {    \
    record(std::string(#name " ") + (value ? "1" : "0")); \
    return S_OK;                                          \
  }

// Built once, on first call, like the other tables below. One table serves all settings versions,
// since each later interface begins with the slots of the one before it.
const ICoreWebView2Settings6Vtbl* settings_vtbl() {
  static const ICoreWebView2Settings6Vtbl table = [] {
    auto t = all_not_implemented<ICoreWebView2Settings6Vtbl>();
    set_unknown(t);
    t.put_IsScriptEnabled = OVWV_PUT_FLAG(put_IsScriptEnabled);
    t.put_IsWebMessageEnabled = OVWV_PUT_FLAG(put_IsWebMessageEnabled);
    t.put_AreDefaultScriptDialogsEnabled = OVWV_PUT_FLAG(put_AreDefaultScriptDialogsEnabled);
    t.put_IsStatusBarEnabled = OVWV_PUT_FLAG(put_IsStatusBarEnabled);
    t.put_AreDevToolsEnabled = OVWV_PUT_FLAG(put_AreDevToolsEnabled);
    t.put_AreDefaultContextMenusEnabled = OVWV_PUT_FLAG(put_AreDefaultContextMenusEnabled);
    t.put_AreHostObjectsAllowed = OVWV_PUT_FLAG(put_AreHostObjectsAllowed);
    t.put_IsZoomControlEnabled = OVWV_PUT_FLAG(put_IsZoomControlEnabled);
    t.put_IsBuiltInErrorPageEnabled = OVWV_PUT_FLAG(put_IsBuiltInErrorPageEnabled);
    t.put_AreBrowserAcceleratorKeysEnabled = OVWV_PUT_FLAG(put_AreBrowserAcceleratorKeysEnabled);
    t.put_IsPasswordAutosaveEnabled = OVWV_PUT_FLAG(put_IsPasswordAutosaveEnabled);
    t.put_IsGeneralAutofillEnabled = OVWV_PUT_FLAG(put_IsGeneralAutofillEnabled);
    t.put_IsPinchZoomEnabled = OVWV_PUT_FLAG(put_IsPinchZoomEnabled);
    t.put_IsSwipeNavigationEnabled = OVWV_PUT_FLAG(put_IsSwipeNavigationEnabled);
    return t;
  }();
  return &table;
}

Settings* make_settings() {
  const IID versions[] = {IID_ICoreWebView2Settings,  IID_ICoreWebView2Settings2,
                          IID_ICoreWebView2Settings3, IID_ICoreWebView2Settings4,
                          IID_ICoreWebView2Settings5, IID_ICoreWebView2Settings6};
  auto* settings = make<Settings>(settings_vtbl(), {});
  // With settings_version 3 the list gets the first three IIDs, so a query for
  // ICoreWebView2Settings4 fails. The bound of 6 keeps a larger setting inside the array.
  for (int v = 0; v < g.settings_version && v < 6; ++v) settings->iids.push_back(versions[v]);
  return settings;
}

// --- Resource request and response ---------------------------------------

struct Request : Object {
  std::wstring uri;
};

// Made by CreateWebResourceResponse and read back by resource_request. It owns one reference on
// its stream, given up in drop_holdings.
struct Response : Object {
  IStream* content = nullptr;
  int status = 0;
  std::wstring reason;
  std::wstring headers;
};

const ICoreWebView2WebResourceRequestVtbl* request_vtbl() {
  static const ICoreWebView2WebResourceRequestVtbl table = [] {
    auto t = all_not_implemented<ICoreWebView2WebResourceRequestVtbl>();
    set_unknown(t);
    t.get_Uri = [](ICoreWebView2WebResourceRequest* self, LPWSTR* uri) {
      *uri = task_copy(reinterpret_cast<Request*>(self)->uri);
      return S_OK;
    };
    t.get_Method = [](ICoreWebView2WebResourceRequest*, LPWSTR* method) {
      *method = task_copy(L"GET");
      return S_OK;
    };
    return t;
  }();
  return &table;
}

const ICoreWebView2WebResourceResponseVtbl* response_vtbl() {
  static const ICoreWebView2WebResourceResponseVtbl table = [] {
    auto t = all_not_implemented<ICoreWebView2WebResourceResponseVtbl>();
    set_unknown(t);
    t.get_StatusCode = [](ICoreWebView2WebResourceResponse* self, int* status) {
      *status = reinterpret_cast<Response*>(self)->status;
      return S_OK;
    };
    return t;
  }();
  return &table;
}

// --- Event arguments --------------------------------------------------------

struct ResourceArgs : Object {
  Request* request = nullptr;
  Response* response = nullptr;
};
// The handler's answer is written into the arguments object, and the code that raised the event
// reads it from there afterwards. The new-window and permission arguments work the same way.
struct NavigationArgs : Object {
  std::wstring uri;
  BOOL user = FALSE;
  BOOL cancel = FALSE;
};
struct NewWindowArgs : Object {
  std::wstring uri;
  BOOL user = FALSE;
  BOOL handled = FALSE;
};
struct MessageArgs : Object {
  std::wstring source;
  std::wstring json;
};
struct PermissionArgs : Object {
  std::wstring uri;
  COREWEBVIEW2_PERMISSION_KIND kind{};
  // Stays at the default when no handler decides, so a test can tell an unanswered request from an
  // allowed or denied one.
  COREWEBVIEW2_PERMISSION_STATE state = COREWEBVIEW2_PERMISSION_STATE_DEFAULT;
};
struct FailureArgs : Object {
  COREWEBVIEW2_PROCESS_FAILED_KIND kind{};
};

const ICoreWebView2WebResourceRequestedEventArgsVtbl* resource_args_vtbl() {
  static const ICoreWebView2WebResourceRequestedEventArgsVtbl table = [] {
    auto t = all_not_implemented<ICoreWebView2WebResourceRequestedEventArgsVtbl>();
    set_unknown(t);
    t.get_Request = [](ICoreWebView2WebResourceRequestedEventArgs* self,
                       ICoreWebView2WebResourceRequest** out) {
      auto* request = reinterpret_cast<ResourceArgs*>(self)->request;
      // The handler gets a reference of its own and must release it. The arguments keep theirs.
      hold(request);
      *out = reinterpret_cast<ICoreWebView2WebResourceRequest*>(request);
      return S_OK;
    };
    t.put_Response = [](ICoreWebView2WebResourceRequestedEventArgs* self,
                        ICoreWebView2WebResourceResponse* response) {
      auto* args = reinterpret_cast<ResourceArgs*>(self);
      // The new response is held before the old one is let go. If the same response is set twice
      // and only the arguments hold it, its count goes 1, 2, 1; the other order would reach zero
      // and release its stream. A null response just clears the previous one.
      hold(response);
      let_go(args->response);
      args->response = reinterpret_cast<Response*>(response);
      return S_OK;
    };
    t.get_ResourceContext = [](ICoreWebView2WebResourceRequestedEventArgs*,
                               COREWEBVIEW2_WEB_RESOURCE_CONTEXT* context) {
      *context = COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT;
      return S_OK;
    };
    return t;
  }();
  return &table;
}

const ICoreWebView2NavigationStartingEventArgsVtbl* navigation_args_vtbl() {
  static const ICoreWebView2NavigationStartingEventArgsVtbl table = [] {
    auto t = all_not_implemented<ICoreWebView2NavigationStartingEventArgsVtbl>();
    set_unknown(t);
    t.get_Uri = [](ICoreWebView2NavigationStartingEventArgs* self, LPWSTR* uri) {
      *uri = task_copy(reinterpret_cast<NavigationArgs*>(self)->uri);
      return S_OK;
    };
    t.get_IsUserInitiated = [](ICoreWebView2NavigationStartingEventArgs* self, BOOL* user) {
      *user = reinterpret_cast<NavigationArgs*>(self)->user;
      return S_OK;
    };
    t.put_Cancel = [](ICoreWebView2NavigationStartingEventArgs* self, BOOL cancel) {
      reinterpret_cast<NavigationArgs*>(self)->cancel = cancel;
      return S_OK;
    };
    return t;
  }();
  return &table;
}

const ICoreWebView2NewWindowRequestedEventArgsVtbl* new_window_args_vtbl() {
  static const ICoreWebView2NewWindowRequestedEventArgsVtbl table = [] {
    auto t = all_not_implemented<ICoreWebView2NewWindowRequestedEventArgsVtbl>();
    set_unknown(t);
    t.get_Uri = [](ICoreWebView2NewWindowRequestedEventArgs* self, LPWSTR* uri) {
      *uri = task_copy(reinterpret_cast<NewWindowArgs*>(self)->uri);
      return S_OK;
    };
    t.get_IsUserInitiated = [](ICoreWebView2NewWindowRequestedEventArgs* self, BOOL* user) {
      *user = reinterpret_cast<NewWindowArgs*>(self)->user;
      return S_OK;
    };
    t.put_Handled = [](ICoreWebView2NewWindowRequestedEventArgs* self, BOOL handled) {
      reinterpret_cast<NewWindowArgs*>(self)->handled = handled;
      return S_OK;
    };
    return t;
  }();
  return &table;
}

const ICoreWebView2WebMessageReceivedEventArgsVtbl* message_args_vtbl() {
  static const ICoreWebView2WebMessageReceivedEventArgsVtbl table = [] {
    auto t = all_not_implemented<ICoreWebView2WebMessageReceivedEventArgsVtbl>();
    set_unknown(t);
    t.get_Source = [](ICoreWebView2WebMessageReceivedEventArgs* self, LPWSTR* source) {
      *source = task_copy(reinterpret_cast<MessageArgs*>(self)->source);
      return S_OK;
    };
    t.get_WebMessageAsJson = [](ICoreWebView2WebMessageReceivedEventArgs* self, LPWSTR* json) {
      *json = task_copy(reinterpret_cast<MessageArgs*>(self)->json);
      return S_OK;
    };
    return t;
  }();
  return &table;
}

const ICoreWebView2PermissionRequestedEventArgsVtbl* permission_args_vtbl() {
  static const ICoreWebView2PermissionRequestedEventArgsVtbl table = [] {
    auto t = all_not_implemented<ICoreWebView2PermissionRequestedEventArgsVtbl>();
    set_unknown(t);
    t.get_Uri = [](ICoreWebView2PermissionRequestedEventArgs* self, LPWSTR* uri) {
      *uri = task_copy(reinterpret_cast<PermissionArgs*>(self)->uri);
      return S_OK;
    };
    t.get_PermissionKind = [](ICoreWebView2PermissionRequestedEventArgs* self,
                              COREWEBVIEW2_PERMISSION_KIND* kind) {
      *kind = reinterpret_cast<PermissionArgs*>(self)->kind;
      return S_OK;
    };
    t.put_State = [](ICoreWebView2PermissionRequestedEventArgs* self,
                     COREWEBVIEW2_PERMISSION_STATE state) {
      reinterpret_cast<PermissionArgs*>(self)->state = state;
      return S_OK;
    };
    return t;
  }();
  return &table;
}

const ICoreWebView2ProcessFailedEventArgsVtbl* failure_args_vtbl() {
  static const ICoreWebView2ProcessFailedEventArgsVtbl table = [] {
    auto t = all_not_implemented<ICoreWebView2ProcessFailedEventArgsVtbl>();
    set_unknown(t);
    t.get_ProcessFailedKind = [](ICoreWebView2ProcessFailedEventArgs* self,
                                 COREWEBVIEW2_PROCESS_FAILED_KIND* kind) {
      *kind = reinterpret_cast<FailureArgs*>(self)->kind;
      return S_OK;
    };
    return t;
  }();
  return &table;
}

// --- The web view -----------------------------------------------------------

enum Event { kResource, kNavigation, kNewWindow, kMessage, kPermission, kFailure, kEventCount };

// Owns one reference on its settings and one on each registered handler. Filters and handlers are
// only ever added, until closing the view clears the handlers.
struct View : Object {
  Settings* settings = nullptr;
  std::vector<IUnknown*> handlers[kEventCount];
  std::vector<std::wstring> filters;
  bool closed = false;
};

// The runtime answers a closed view's calls with this.
constexpr HRESULT kClosed = HRESULT_FROM_WIN32(ERROR_INVALID_STATE);

HRESULT add_handler(ICoreWebView2* self, Event event, void* handler, const char* name,
                    EventRegistrationToken* token) {
  // Shared by the add_ slots. The handler comes as void* because each event has its own handler
  // type; all begin with the IUnknown slots, which is all that storing them needs.
  auto* view = reinterpret_cast<View*>(self);
  if (view->closed) return kClosed;
  record(name);
  auto* unknown = static_cast<IUnknown*>(handler);
  hold(unknown);
  view->handlers[event].push_back(unknown);
  // The token is the handler's place counted from 1, so the first handler of an event gets 1 and
  // the second 2. The remove_ slots are not implemented, so nothing looks a token up.
  if (token) token->value = static_cast<INT64>(view->handlers[event].size());
  return S_OK;
}

// Calls each handler of `event` with the view and `args`, then lets the
// arguments go; true when there was a handler.
template <class Handler, class Args>
bool raise(View* view, Event event, Object* args) {
  bool any = false;
  // Takes over the caller's reference: a count of 1 rises to 2 here and the two drops at the end
  // bring it to 0. A caller that reads the arguments afterwards must hold them first. A null or
  // closed view calls no handler but still uses up the reference.
  hold(args);
  if (view != nullptr && !view->closed) {
    // A handler may close the view: the list is copied first.
    std::vector<IUnknown*> handlers = view->handlers[event];
    // Closing the view drops its references, so without these a handler could be destroyed while
    // it runs or before its turn. The remaining handlers in the copy are still called after one of
    // them closes the view.
    for (IUnknown* h : handlers) hold(h);
    for (IUnknown* h : handlers) {
      auto* handler = reinterpret_cast<Handler*>(h);
      handler->lpVtbl->Invoke(handler, reinterpret_cast<ICoreWebView2*>(view),
                              reinterpret_cast<Args*>(args));
      any = true;
    }
    for (IUnknown* h : handlers) drop(h);
  }
  drop(args);
  drop(args);
  return any;
}

// A filter ending in * matches any address that begins with the rest: "abc*" takes "abcdef", and
// "*" takes everything. Without it the address must be equal. A * elsewhere is an ordinary
// character, and the filter's resource context plays no part.
bool filter_matches(const View* view, const std::wstring& uri) {
  for (const std::wstring& filter : view->filters) {
    const bool wildcard = !filter.empty() && filter.back() == L'*';
    const std::wstring stem = wildcard ? filter.substr(0, filter.size() - 1) : filter;
    if (wildcard ? uri.starts_with(stem) : uri == stem) return true;
  }
  return false;
}

// Raises the request event and, when `out` is given, copies the answer out of the arguments.
// navigate_later passes null, as it needs the event but not the answer.
void resource_request(View* view, const std::wstring& uri, OvwvResponse* out) {
  auto* request = make<Request>(request_vtbl(), {IID_ICoreWebView2WebResourceRequest});
  request->uri = uri;
  auto* args =
      make<ResourceArgs>(resource_args_vtbl(), {IID_ICoreWebView2WebResourceRequestedEventArgs});
  // The creation reference passes to the arguments, so the request is not dropped here but by
  // drop_holdings.
  args->request = request;
  // raise uses up one reference, and the response is still to be read from the arguments
  // afterwards.
  hold(args);
  const bool any = raise<ICoreWebView2WebResourceRequestedEventHandler,
                         ICoreWebView2WebResourceRequestedEventArgs>(
      filter_matches(view, uri) ? view : nullptr, kResource, args);
  if (out != nullptr) {
    *out = OvwvResponse{};
    Response* response = args->response;
    if (any && response != nullptr) {
      out->answered = 1;
      out->status = response->status;
      // Both texts are cut to fit the fixed arrays and always end with a zero byte.
      std::snprintf(out->reason, sizeof out->reason, "%s", utf8(response->reason.c_str()).c_str());
      std::snprintf(out->headers, sizeof out->headers, "%s",
                    utf8(response->headers.c_str()).c_str());
      g.body.clear();
      if (response->content != nullptr) {
        LARGE_INTEGER start{};
        // The handler may leave the stream anywhere, for instance at its end after writing it, so
        // reading starts from the beginning.
        IStream_Seek(response->content, start, STREAM_SEEK_SET, nullptr);
        char chunk[4096];
        ULONG got = 0;
        // The end is a read that gives no bytes. If each read fills the chunk while it can, a
        // 10000-byte body comes as 4096, 4096 and 1808 bytes, then 0. The bytes are appended by
        // count, so zeros within the body are kept.
        while (SUCCEEDED(IStream_Read(response->content, chunk, sizeof chunk, &got)) && got > 0)
          g.body.append(chunk, got);
      }
      // Points into g.body without copying, so the caller must use it before the next answered
      // request is read.
      out->body = g.body.data();
      out->body_size = g.body.size();
    }
  }
  // The last reference: the count reaches zero here unless a handler kept one, and the request and
  // the response are let go.
  drop(args);
}

// What a navigation the page or the shell starts leads to: NavigationStarting,
// then (not cancelled) the document's request and the new source.
void navigate_later(View* view, std::wstring uri) {
  // Keeps the view's count up until the task has run, even if the shell releases it meanwhile.
  hold(view);
  later([view, uri] {
    auto* args = make<NavigationArgs>(navigation_args_vtbl(),
                                      {IID_ICoreWebView2NavigationStartingEventArgs});
    args->uri = uri;
    hold(args);
    raise<ICoreWebView2NavigationStartingEventHandler, ICoreWebView2NavigationStartingEventArgs>(
        view, kNavigation, args);
    // Read before the drop below gives up the last reference this code holds on the arguments.
    const bool cancelled = args->cancel != FALSE;
    drop(args);
    // The handler may have closed the view without cancelling, and a closed view must not load
    // anything.
    if (!cancelled && !view->closed) {
      // Set before the request is raised, so a handler that asks for get_Source then sees the new
      // address.
      g.source = uri;
      resource_request(view, uri, nullptr);
    }
    drop(view);
  });
}

const ICoreWebView2Vtbl* view_vtbl() {
  static const ICoreWebView2Vtbl table = [] {
    auto t = all_not_implemented<ICoreWebView2Vtbl>();
    set_unknown(t);
    t.get_Settings = [](ICoreWebView2* self, ICoreWebView2Settings** out) {
      auto* view = reinterpret_cast<View*>(self);
      if (view->closed) return kClosed;
      hold(view->settings);
      *out = reinterpret_cast<ICoreWebView2Settings*>(view->settings);
      return S_OK;
    };
    t.get_Source = [](ICoreWebView2* self, LPWSTR* uri) {
      if (reinterpret_cast<View*>(self)->closed) return kClosed;
      *uri = task_copy(g.source);
      return S_OK;
    };
    // Returns before any event is raised: the navigation is only queued. The address is copied for
    // the task, as the caller's string may be gone by then.
    t.Navigate = [](ICoreWebView2* self, LPCWSTR uri) {
      auto* view = reinterpret_cast<View*>(self);
      if (view->closed) return kClosed;
      record("Navigate " + utf8(uri));
      navigate_later(view, uri);
      return S_OK;
    };
    t.AddScriptToExecuteOnDocumentCreated =
        [](ICoreWebView2* self, LPCWSTR script,
           ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* done) {
          if (reinterpret_cast<View*>(self)->closed) return kClosed;
          const std::string text = utf8(script);
          // The script is not logged whole but sorted by two marks in its text: "bridge", "bridge
          // resumed" when both are there, and "other" without the first. Changing either text in
          // the script changes what the log says.
          const bool bridge = text.find("__ORVIK_BRIDGE__") != std::string::npos;
          const bool resumed = text.find("resumed: true") != std::string::npos;
          record("AddScriptToExecuteOnDocumentCreated " +
                 std::string(bridge ? (resumed ? "bridge resumed" : "bridge") : "other"));
          if (done != nullptr) {
            hold(done);
            // Goes straight to the queue, so holding completions does not delay it. The handler is
            // held until the task has called it.
            later([done] {
              done->lpVtbl->Invoke(done, S_OK, L"script-1");
              drop(done);
            });
          }
          return S_OK;
        };
    // Only logged: there is no page to receive the message.
    t.PostWebMessageAsJson = [](ICoreWebView2* self, LPCWSTR json) {
      if (reinterpret_cast<View*>(self)->closed) return kClosed;
      record("PostWebMessageAsJson " + utf8(json));
      return S_OK;
    };
    t.AddWebResourceRequestedFilter = [](ICoreWebView2* self, LPCWSTR uri,
                                         COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) {
      auto* view = reinterpret_cast<View*>(self);
      if (view->closed) return kClosed;
      // The context is logged as its number and not stored, so it cannot narrow what the filter
      // matches.
      record("AddWebResourceRequestedFilter " + utf8(uri) + " " + std::to_string(context));
      view->filters.push_back(uri);
      return S_OK;
    };
    t.add_WebResourceRequested = [](ICoreWebView2* self,
                                    ICoreWebView2WebResourceRequestedEventHandler* h,
                                    EventRegistrationToken* token) {
      return add_handler(self, kResource, h, "add_WebResourceRequested", token);
    };
    t.add_NavigationStarting = [](ICoreWebView2* self,
                                  ICoreWebView2NavigationStartingEventHandler* h,
                                  EventRegistrationToken* token) {
      return add_handler(self, kNavigation, h, "add_NavigationStarting", token);
    };
    t.add_NewWindowRequested = [](ICoreWebView2* self,
                                  ICoreWebView2NewWindowRequestedEventHandler* h,
                                  EventRegistrationToken* token) {
      return add_handler(self, kNewWindow, h, "add_NewWindowRequested", token);
    };
    t.add_WebMessageReceived = [](ICoreWebView2* self,
                                  ICoreWebView2WebMessageReceivedEventHandler* h,
                                  EventRegistrationToken* token) {
      return add_handler(self, kMessage, h, "add_WebMessageReceived", token);
    };
    t.add_PermissionRequested = [](ICoreWebView2* self,
                                   ICoreWebView2PermissionRequestedEventHandler* h,
                                   EventRegistrationToken* token) {
      return add_handler(self, kPermission, h, "add_PermissionRequested", token);
    };
    t.add_ProcessFailed = [](ICoreWebView2* self, ICoreWebView2ProcessFailedEventHandler* h,
                             EventRegistrationToken* token) {
      return add_handler(self, kFailure, h, "add_ProcessFailed", token);
    };
    return t;
  }();
  return &table;
}

// Reached from the controller's Close and from drop_holdings. Clearing the lists makes the second
// call harmless, as no handler is left to drop again. Without it a closed view would keep the
// shell's handlers alive as long as anyone held the view.
void close_view(View* view) {
  view->closed = true;
  for (auto& list : view->handlers) {
    for (IUnknown* h : list) drop(h);
    list.clear();
  }
}

// --- The controller -----------------------------------------------------------

struct Controller : Object {
  View* view = nullptr;
  bool closed = false;
};

const ICoreWebView2Controller2Vtbl* controller_vtbl() {
  static const ICoreWebView2Controller2Vtbl table = [] {
    auto t = all_not_implemented<ICoreWebView2Controller2Vtbl>();
    set_unknown(t);
    t.put_IsVisible = [](ICoreWebView2Controller2* self, BOOL visible) {
      if (reinterpret_cast<Controller*>(self)->closed) return kClosed;
      record(std::string("put_IsVisible ") + (visible ? "1" : "0"));
      return S_OK;
    };
    t.put_Bounds = [](ICoreWebView2Controller2* self, RECT r) {
      if (reinterpret_cast<Controller*>(self)->closed) return kClosed;
      record("put_Bounds " + std::to_string(r.left) + " " + std::to_string(r.top) + " " +
             std::to_string(r.right) + " " + std::to_string(r.bottom));
      return S_OK;
    };
    t.MoveFocus = [](ICoreWebView2Controller2* self, COREWEBVIEW2_MOVE_FOCUS_REASON reason) {
      if (reinterpret_cast<Controller*>(self)->closed) return kClosed;
      record("MoveFocus " + std::to_string(reason));
      return S_OK;
    };
    t.Close = [](ICoreWebView2Controller2* self) {
      auto* controller = reinterpret_cast<Controller*>(self);
      // A second Close is refused and not logged, so "Close" appears once per controller.
      if (controller->closed) return kClosed;
      record("Close");
      controller->closed = true;
      if (controller->view) close_view(controller->view);
      return S_OK;
    };
    t.get_CoreWebView2 = [](ICoreWebView2Controller2* self, ICoreWebView2** out) {
      auto* controller = reinterpret_cast<Controller*>(self);
      if (controller->closed) return kClosed;
      hold(controller->view);
      *out = reinterpret_cast<ICoreWebView2*>(controller->view);
      return S_OK;
    };
    t.put_DefaultBackgroundColor = [](ICoreWebView2Controller2* self, COREWEBVIEW2_COLOR c) {
      if (reinterpret_cast<Controller*>(self)->closed) return kClosed;
      char text[64];
      // Logged as alpha, red, green, blue in two hex digits each: A 255, R 16, G 32, B 48 gives
      // "FF102030".
      std::snprintf(text, sizeof text, "put_DefaultBackgroundColor %02X%02X%02X%02X", c.A, c.R, c.G,
                    c.B);
      record(text);
      return S_OK;
    };
    return t;
  }();
  return &table;
}

// Builds the chain controller, view, settings. Each creation reference passes to the object above,
// so only the controller's is left for the caller, and releasing it to zero lets the whole chain
// go.
Controller* make_controller() {
  auto* view = make<View>(view_vtbl(), {IID_ICoreWebView2});
  view->settings = make_settings();
  g.view = view;
  g.source = L"about:blank";
  auto* controller = make<Controller>(controller_vtbl(), {IID_ICoreWebView2Controller});
  // The table has the second version's slots either way; without this IID the shell simply cannot
  // get that interface through a query.
  if (g.controller2) controller->iids.push_back(IID_ICoreWebView2Controller2);
  controller->view = view;
  ++g.controllers;
  return controller;
}

// --- The environment ------------------------------------------------------------

struct Environment : Object {};

// A completion now or, while completions are held, when they are released.
void complete_later(std::function<void()> completion) {
  // Only environment and controller completions come through here. ovwv_release_completions moves
  // the held ones to the queue.
  if (g.hold) {
    g.held.push_back(std::move(completion));
  } else {
    later(std::move(completion));
  }
}

const ICoreWebView2EnvironmentVtbl* environment_vtbl() {
  static const ICoreWebView2EnvironmentVtbl table = [] {
    auto t = all_not_implemented<ICoreWebView2EnvironmentVtbl>();
    set_unknown(t);
    t.CreateCoreWebView2Controller =
        [](ICoreWebView2Environment* self, HWND parent,
           ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* done) {
          // Logs whether the parent is a live window, not the handle, whose value differs from run
          // to run.
          record(std::string("CreateCoreWebView2Controller ") +
                 (::IsWindow(parent) ? "window" : "none"));
          if (done == nullptr) return E_POINTER;
          // The task uses both objects after this call has returned, so each is held until it has
          // run.
          hold(done);
          hold(self);
          complete_later([self, done] {
            const HRESULT result = g.controller_result;
            Controller* controller = SUCCEEDED(result) ? make_controller() : nullptr;
            // A failure reaches the shell here, as the result with a null controller, while the
            // call itself returned S_OK.
            done->lpVtbl->Invoke(done, result,
                                 reinterpret_cast<ICoreWebView2Controller*>(controller));
            // Gives up the creation reference. A handler that wants the controller must add its
            // own: the count then goes 1, 2, 1, and otherwise reaches zero here and takes the view
            // with it.
            if (controller) drop(controller);
            drop(done);
            drop(self);
          });
          return S_OK;
        };
    t.CreateWebResourceResponse = [](ICoreWebView2Environment*, IStream* content, int status,
                                     LPCWSTR reason, LPCWSTR headers,
                                     ICoreWebView2WebResourceResponse** out) {
      // The creation reference goes to the caller. put_Response takes another, so the caller can
      // release its own straight after setting the response.
      auto* response = make<Response>(response_vtbl(), {IID_ICoreWebView2WebResourceResponse});
      // The runtime keeps the stream: the caller's reference may go at once.
      if (content) IStream_AddRef(content);
      response->content = content;
      response->status = status;
      response->reason = reason ? reason : L"";
      response->headers = headers ? headers : L"";
      *out = reinterpret_cast<ICoreWebView2WebResourceResponse*>(response);
      return S_OK;
    };
    return t;
  }();
  return &table;
}

// The table's address is the type tag, which makes the casts below valid. A new kind of object
// that holds references needs a branch here, or what it holds keeps its count. Kinds not listed
// hold nothing.
void drop_holdings(Object* object) {
  if (object->vtbl == controller_vtbl()) {
    auto* controller = static_cast<Controller*>(object);
    let_go(controller->view);
  } else if (object->vtbl == view_vtbl()) {
    auto* view = static_cast<View*>(object);
    // Covers a view released without its controller being closed: the handlers are dropped and
    // later calls get kClosed.
    close_view(view);
    let_go(view->settings);
  } else if (object->vtbl == resource_args_vtbl()) {
    auto* args = static_cast<ResourceArgs*>(object);
    let_go(args->request);
    let_go(args->response);
  } else if (object->vtbl == response_vtbl()) {
    auto* response = static_cast<Response*>(object);
    if (response->content) IStream_Release(response->content);
    response->content = nullptr;
  }
}

}  // namespace

// --- The loader's entry points ---------------------------------------------------

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE
    GetAvailableCoreWebView2BrowserVersionString(PCWSTR, LPWSTR* version) {
  // Logged before the checks, so refused calls show up as well.
  record("GetAvailableCoreWebView2BrowserVersionString");
  if (version == nullptr) return E_POINTER;
  *version = g.installed ? task_copy(L"120.0.0.0") : nullptr;
  return g.installed ? S_OK : HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
}

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE CreateCoreWebView2EnvironmentWithOptions(
    PCWSTR, PCWSTR data_folder, ICoreWebView2EnvironmentOptions*,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done) {
  record("CreateCoreWebView2EnvironmentWithOptions " + utf8(data_folder));
  if (done == nullptr) return E_POINTER;
  // A missing runtime fails the call at once and the handler is never called. A failure set by
  // ovwv_fail_environment instead returns S_OK here and comes later through the handler.
  if (!g.installed) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  hold(done);
  complete_later([done] {
    const HRESULT result = g.environment_result;
    Environment* environment =
        SUCCEEDED(result) ? make<Environment>(environment_vtbl(), {IID_ICoreWebView2Environment})
                          : nullptr;
    done->lpVtbl->Invoke(done, result, reinterpret_cast<ICoreWebView2Environment*>(environment));
    // As with the controller, the handler must have added its own reference to keep the
    // environment.
    if (environment) drop(environment);
    drop(done);
  });
  return S_OK;
}

// --- Control ------------------------------------------------------------------------

void ovwv_reset(void) {
  g.queue.clear();
  g.held.clear();
  HWND window = g.window;
  g = State{};
  // The window outlives the reset, so later does not register its class or create it again.
  g.window = window;
}

void ovwv_set_runtime_installed(int installed) {
  g.installed = installed != 0;
}
void ovwv_fail_environment(HRESULT result) {
  g.environment_result = result;
}
void ovwv_fail_controller(HRESULT result) {
  g.controller_result = result;
}
void ovwv_hold_completions(int hold) {
  g.hold = hold != 0;
}
void ovwv_release_completions(void) {
  // Cleared first, so creations asked for from now on go straight to the queue. The held ones
  // follow in their original order and still wait for the message loop: none runs inside this
  // call.
  g.hold = false;
  while (!g.held.empty()) {
    later(std::move(g.held.front()));
    g.held.pop_front();
  }
}
void ovwv_set_settings_version(int version) {
  g.settings_version = version;
}
void ovwv_set_controller2(int present) {
  g.controller2 = present != 0;
}

int ovwv_call_count(void) {
  return static_cast<int>(g.calls.size());
}
// An index out of range gives an empty string. The pointer leads into the log, which may move when
// it grows, so it should be used or copied before another call is recorded.
const char* ovwv_call(int index) {
  if (index < 0 || index >= ovwv_call_count()) return "";
  return g.calls[static_cast<std::size_t>(index)].c_str();
}
// Counts held completions too, so releasing them does not change the number; running them does.
int ovwv_pending(void) {
  return static_cast<int>(g.queue.size() + g.held.size());
}

int ovwv_live_objects(void) {
  int live = 0;
  for (const auto& object : g.objects) live += object->refs > 0 ? 1 : 0;
  return live;
}
int ovwv_over_released(void) {
  return g.over_released ? 1 : 0;
}
int ovwv_controllers_made(void) {
  return g.controllers;
}

void ovwv_set_source(const wchar_t* uri) {
  g.source = uri;
}

// Raises the event inside this call, unlike Navigate, so the answer is ready on return. Gives 1
// when a handler ran. An accepted navigation changes the source but raises no resource request.
// `uri` must not be null.
int ovwv_inject_navigation(const wchar_t* uri, int user_initiated, int* cancelled) {
  auto* args =
      make<NavigationArgs>(navigation_args_vtbl(), {IID_ICoreWebView2NavigationStartingEventArgs});
  args->uri = uri;
  args->user = user_initiated ? TRUE : FALSE;
  // The count goes to 2 here, raise takes it back to 1, the answer is read, and the drop below
  // brings it to 0.
  hold(args);
  const bool any =
      raise<ICoreWebView2NavigationStartingEventHandler, ICoreWebView2NavigationStartingEventArgs>(
          g.view, kNavigation, args);
  if (cancelled) *cancelled = args->cancel ? 1 : 0;
  if (any && !args->cancel) g.source = uri;
  drop(args);
  return any ? 1 : 0;
}

int ovwv_inject_new_window(const wchar_t* uri, int user_initiated, int* handled) {
  auto* args =
      make<NewWindowArgs>(new_window_args_vtbl(), {IID_ICoreWebView2NewWindowRequestedEventArgs});
  args->uri = uri;
  args->user = user_initiated ? TRUE : FALSE;
  hold(args);
  const bool any =
      raise<ICoreWebView2NewWindowRequestedEventHandler, ICoreWebView2NewWindowRequestedEventArgs>(
          g.view, kNewWindow, args);
  if (handled) *handled = args->handled ? 1 : 0;
  drop(args);
  return any ? 1 : 0;
}

// Nothing is read back from the arguments, so they are not held here: raise uses up the creation
// reference. Both strings must not be null.
int ovwv_inject_web_message(const wchar_t* frame_source, const wchar_t* json) {
  auto* args =
      make<MessageArgs>(message_args_vtbl(), {IID_ICoreWebView2WebMessageReceivedEventArgs});
  args->source = frame_source;
  args->json = json;
  return raise<ICoreWebView2WebMessageReceivedEventHandler,
               ICoreWebView2WebMessageReceivedEventArgs>(g.view, kMessage, args)
             ? 1
             : 0;
}

int ovwv_inject_permission(const wchar_t* uri, int kind, int* state) {
  auto* args =
      make<PermissionArgs>(permission_args_vtbl(), {IID_ICoreWebView2PermissionRequestedEventArgs});
  args->uri = uri;
  args->kind = static_cast<COREWEBVIEW2_PERMISSION_KIND>(kind);
  hold(args);
  const bool any = raise<ICoreWebView2PermissionRequestedEventHandler,
                         ICoreWebView2PermissionRequestedEventArgs>(g.view, kPermission, args);
  // Reports the handler's decision, or the default state when no handler ran or none set it.
  if (state) *state = args->state;
  drop(args);
  return any ? 1 : 0;
}

// Only raises the event; the view stays open and usable unless a handler closes it. `kind` is
// passed on without a range check.
int ovwv_inject_process_failure(int kind) {
  auto* args = make<FailureArgs>(failure_args_vtbl(), {IID_ICoreWebView2ProcessFailedEventArgs});
  args->kind = static_cast<COREWEBVIEW2_PROCESS_FAILED_KIND>(kind);
  return raise<ICoreWebView2ProcessFailedEventHandler, ICoreWebView2ProcessFailedEventArgs>(
             g.view, kFailure, args)
             ? 1
             : 0;
}

int ovwv_inject_resource_request(const wchar_t* uri, OvwvResponse* out) {
  // Without an open view `out` is left untouched, while an unmatched or unanswered request fills
  // it with zeros. `out` must not be null here, as the return value is read from it.
  if (g.view == nullptr || g.view->closed) return 0;
  resource_request(g.view, uri, out);
  return out->answered;
}
