// The WebView2 objects of the panel, shared by the two files that create the
// view and answer its events. Included only by the shell's own sources.
#pragma once

#include <WebView2.h>
#include <wrl/client.h>

#include "shell/win32/win32_internal.h"

namespace ov::win32 {

struct PanelView {
  Microsoft::WRL::ComPtr<ICoreWebView2Environment> environment;
  Microsoft::WRL::ComPtr<ICoreWebView2Controller> controller;
  Microsoft::WRL::ComPtr<ICoreWebView2> view;
  bool resumed = false;  // replaces a page released while the window sat in the tray
};

// The bridge script, the built-in assets on the private origin, the navigation
// and new-window lock, the bridge's messages, permissions and page crashes.
void attach_page_handlers(Win32Shell::Impl& impl, PanelView& panel);

}  // namespace ov::win32
