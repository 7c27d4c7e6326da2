// Light while in the tray: once the window has sat hidden for a while with the
// page on its host view, the web view and its processes go; showing the window
// builds them again and the page comes back on the host view with the host's
// current state. The host itself never depends on the page, so nothing else
// notices.
#include <malloc.h>
#include <sys/mman.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "platform/env.h"
#include "shell/gtk/gtk_internal.h"
#include "shell/gtk/panel_release.h"
#include "storage/log.h"

namespace ov::gtk {
namespace {

// The rebuilt page reports its view once WebKit's processes are up and the
// view is filled in, within a second or so; one that never does must not keep
// the window away.
constexpr guint kRevealDeadlineMs = 5000;

// A mapped file region whose pages are all still the file's own: read-only,
// and nothing in it was ever copied on write (relocated data is).
struct FileRegion {
  std::uintptr_t start = 0;
  std::uintptr_t end = 0;
  bool candidate = false;
  bool has_copies = false;
};

void drop_region(const FileRegion& r) {
  if (r.candidate && !r.has_copies)
    (void)madvise(reinterpret_cast<void*>(r.start), r.end - r.start, MADV_DONTNEED);
}

// Drops the program's own mapping of the pages of the files it maps (WebKit's
// libraries, mostly), as Windows trims the working set of a program in the
// tray: the pages stay in the page cache and come back with a minor fault
// when next touched. Only read-only regions holding no copied-on-write page
// qualify, so nothing but the file's own bytes can ever be dropped.
void trim_mapped_files() {
  FILE* smaps = std::fopen("/proc/self/smaps", "re");
  if (!smaps) return;
  char line[4096];
  FileRegion region;
  while (std::fgets(line, sizeof line, smaps)) {
    std::uintptr_t start = 0, end = 0;
    char perms[8] = "";
    char path[4096] = "";
    const int fields = std::sscanf(line, "%" SCNxPTR "-%" SCNxPTR " %7s %*s %*s %*s %4095[^\n]",
                                   &start, &end, perms, path);
    if (fields >= 3) {
      drop_region(region);
      const bool file = fields == 4 && path[0] == '/' && std::strncmp(path, "/dev/", 5) != 0;
      region = {start, end, file && perms[1] != 'w', false};
      continue;
    }
    unsigned long kib = 0;
    if (std::sscanf(line, "Anonymous: %lu kB", &kib) == 1 && kib > 0) region.has_copies = true;
  }
  drop_region(region);
  std::fclose(smaps);
}

gboolean on_release_due(gpointer data) {
  auto& impl = *static_cast<GtkShell::Impl*>(data);
  impl.release_timer = 0;
  if (!impl.hidden_to_tray || !impl.view || impl.page_view != PageView::host)
    return G_SOURCE_REMOVE;
  host_log(kPanelReleasedLine);
  release_panel_view(impl);
  // The heap the page's side of the program used goes back to the system now,
  // not at some later allocation.
  malloc_trim(0);
  trim_mapped_files();
  return G_SOURCE_REMOVE;
}

void reveal(GtkShell::Impl& impl) {
  if (impl.reveal_timer) g_source_remove(impl.reveal_timer);
  impl.reveal_timer = 0;
  impl.reveal_pending = false;
  if (!impl.window) return;
  if (impl.hidden_at)
    gtk_window_move(GTK_WINDOW(impl.window), impl.hidden_at->first, impl.hidden_at->second);
  gtk_widget_show(impl.window);
  if (std::exchange(impl.focus_on_reveal, false)) present(impl);
}

gboolean on_reveal_deadline(gpointer data) {
  auto& impl = *static_cast<GtkShell::Impl*>(data);
  impl.reveal_timer = 0;
  reveal(impl);
  return G_SOURCE_REMOVE;
}

}  // namespace

std::chrono::milliseconds release_delay() {
  return release_delay_from(env_var(kReleaseDelayVariable));
}

void stop_timers(GtkShell::Impl& impl) {
  stop_release(impl);
  for (guint* timer : {&impl.reveal_timer, &impl.rescue_timer, &impl.refresh_idle}) {
    if (*timer) g_source_remove(*timer);
    *timer = 0;
  }
}

void arm_release(GtkShell::Impl& impl) {
  stop_release(impl);
  const auto ms = static_cast<guint>(impl.release_after.count());
  impl.release_timer = g_timeout_add(ms, on_release_due, &impl);
}

void stop_release(GtkShell::Impl& impl) {
  if (impl.release_timer) g_source_remove(impl.release_timer);
  impl.release_timer = 0;
}

void rebuild_panel(GtkShell::Impl& impl, bool reveal_when_ready) {
  host_log(kPanelRebuiltLine);
  create_panel_view(impl, true);
  if (!reveal_when_ready) return;
  impl.reveal_pending = true;
  impl.reveal_timer = g_timeout_add(kRevealDeadlineMs, on_reveal_deadline, &impl);
}

void on_page_view(GtkShell::Impl& impl, PageView view) {
  impl.page_view = view;
  if (view != PageView::host) return;
  if (impl.reveal_pending) reveal(impl);
  // The page reached the host view while the window was already hidden (a
  // first run finishing in the tray): the wait starts from here.
  if (impl.hidden_to_tray && !impl.release_timer) arm_release(impl);
}

}  // namespace ov::gtk
