// The control side of the WebView2 stand-in (WebView2Loader.dll of the tests):
// switches set before the shell starts, events injected as the runtime would
// raise them, and the record of every call the shell made. Plain C across the
// DLL boundary; every string returned stays valid until the next reset.
#pragma once

#include <windows.h>

#include <stddef.h>

#ifdef OVWV_BUILDING
#define OVWV_API extern "C" __declspec(dllexport)
#else
#define OVWV_API extern "C" __declspec(dllimport)
#endif

// Forgets every object, record and switch (the runtime is installed, every
// creation succeeds, completions are not held, later interfaces are present).
OVWV_API void ovwv_reset(void);

// Switches.
OVWV_API void ovwv_set_runtime_installed(int installed);
OVWV_API void ovwv_fail_environment(HRESULT result);  // S_OK: creation succeeds
OVWV_API void ovwv_fail_controller(HRESULT result);
// Completions of environment and controller creation wait until released.
OVWV_API void ovwv_hold_completions(int hold);
OVWV_API void ovwv_release_completions(void);
// Whether QueryInterface finds ICoreWebView2Settings2…6 (up to `version`) and
// ICoreWebView2Controller2.
OVWV_API void ovwv_set_settings_version(int version);
OVWV_API void ovwv_set_controller2(int present);

// The record: one line per call, "Method argument…" (UTF-8).
OVWV_API int ovwv_call_count(void);
OVWV_API const char* ovwv_call(int index);
// Completions and events queued for the message loop, not delivered yet.
OVWV_API int ovwv_pending(void);

// Objects of the stand-in the shell still holds, and whether any was released
// once more than it was referenced.
OVWV_API int ovwv_live_objects(void);
OVWV_API int ovwv_over_released(void);
// Controllers made so far and whether the newest one is closed.
OVWV_API int ovwv_controllers_made(void);

// The document the view shows (what get_Source answers).
OVWV_API void ovwv_set_source(const wchar_t* uri);

// Events, raised at once on the calling thread, as the runtime raises them on
// the window thread. Each returns 0 when no view has the handler.
OVWV_API int ovwv_inject_navigation(const wchar_t* uri, int user_initiated, int* cancelled);
OVWV_API int ovwv_inject_new_window(const wchar_t* uri, int user_initiated, int* handled);
OVWV_API int ovwv_inject_web_message(const wchar_t* frame_source, const wchar_t* json);
// The state the handler put (COREWEBVIEW2_PERMISSION_STATE_*).
OVWV_API int ovwv_inject_permission(const wchar_t* uri, int kind, int* state);
OVWV_API int ovwv_inject_process_failure(int kind);

struct OvwvResponse {
  int answered;  // the handler put a response
  int status;
  char reason[64];
  char headers[4096];  // as given to CreateWebResourceResponse, UTF-8
  const char* body;    // read from the response's stream
  size_t body_size;
};
OVWV_API int ovwv_inject_resource_request(const wchar_t* uri, struct OvwvResponse* out);
