// Loaded by WebKit into the panel's page process. Once the page has loaded and
// settled, that process gives back the pages its start-up alone touched (the
// GL driver's set-up, the libraries' initialisers), as the panel's own
// process does at the same moment. Nothing else of the page is touched.
#include <webkit2/webkit-web-extension.h>

#include "shell/gtk/unused_pages.h"

namespace {

guint settle_timer = 0;

gboolean on_settled(gpointer) {
  settle_timer = 0;
  ov::gtk::return_unused_pages();
  return G_SOURCE_REMOVE;
}

void on_document_loaded(WebKitWebPage*, gpointer) {
  if (settle_timer) g_source_remove(settle_timer);
  settle_timer = g_timeout_add_seconds(ov::gtk::kSettleSeconds, on_settled, nullptr);
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "document-loaded", G_CALLBACK(on_document_loaded), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
}
