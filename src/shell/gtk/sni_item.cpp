/*
 * Exports a tray icon on the session bus and keeps track of whether a panel is there to show it.
 * Owning the bus name and finding the watcher are reported in either order; once both hold, the
 * item registers, and an accepted registration leads to asking the watcher for a host. The bus
 * callbacks share one State, change its flags and report through facts_changed, after which the
 * owner reads the result with fill. Requests carry the round they were sent in, so an answer about
 * a watcher that has since gone changes nothing. Destruction cancels pending requests before it
 * frees the State they point to.
 */
#include "shell/gtk/sni_item.h"

#include <gio/gio.h>
#include <unistd.h>

#include "shell/gtk/sni_format.h"
#include "shell/gtk/sni_menu.h"
#include "storage/log.h"

namespace ov::gtk {
namespace {

// Registration sends only the bus name, so watchers and panels look for the object at this
// conventional path.
constexpr char kItemPath[] = "/StatusNotifierItem";
constexpr char kItemInterface[] = "org.kde.StatusNotifierItem";
constexpr char kWatcherName[] = "org.kde.StatusNotifierWatcher";
constexpr char kWatcherPath[] = "/StatusNotifierWatcher";
constexpr char kWatcherInterface[] = "org.kde.StatusNotifierWatcher";

// GDBus checks incoming calls and property reads against this description before the handlers run,
// so call_method can rely on the argument types. A property added here also needs a branch in
// get_property.
constexpr char kItemXml[] = R"XML(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i"/><arg name="y" type="i"/></method>
    <method name="Activate"><arg name="x" type="i"/><arg name="y" type="i"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i"/><arg name="y" type="i"/></method>
    <method name="Scroll"><arg name="delta" type="i"/><arg name="orientation" type="s"/></method>
    <method name="ProvideXdgActivationToken"><arg name="token" type="s"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)XML";

// Returns a full reference, not a floating one, so the array can be kept and handed out for many
// reads; the owner must unref it.
GVariant* pixmaps_variant(const std::vector<SniPixmap>& pixmaps) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
  for (const auto& p : pixmaps) {
    // The pixel bytes are copied into the variant, and the builder takes over the floating result
    // through "@ay".
    GVariant* bytes =
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, p.argb.data(), p.argb.size(), 1);
    g_variant_builder_add(&builder, "(ii@ay)", p.width, p.height, bytes);
  }
  return g_variant_ref_sink(g_variant_builder_end(&builder));
}

// The result is floating: whoever receives it, a surrounding tuple or GDBus, takes it over, so
// callers must not unref it.
GVariant* empty_pixmaps() {
  return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
}

}  // namespace

// Callbacks hold this object's raw address as their user data, so it has to stay at one place on
// the heap until the destructor has undone every subscription.
struct SniItem::State {
  SniEvents events;
  SniLook look;
  std::string id;
  std::string tooltip;
  std::string bus_name;
  GDBusConnection* bus = nullptr;
  GDBusNodeInfo* node = nullptr;
  GVariant* pixmaps = nullptr;
  GCancellable* cancel = nullptr;
  std::unique_ptr<SniMenu> menu;
  // Zero in these four ids means "not set up", which lets the destructor clean up after a create
  // that stopped halfway.
  guint object_id = 0;
  guint own_id = 0;
  guint watch_id = 0;
  guint signal_id = 0;
  bool name_owned = false;
  bool watch_known = false;  // the bus has said whether a watcher exists
  bool watcher = false;
  bool registered = false;
  // Set when the registration is refused or the name is lost; it ends the wait that fill reports
  // as sni_pending.
  bool register_failed = false;
  bool host_known = false;  // answered at least once since registering
  bool host = false;
  // Bumped whenever the watcher comes or goes: answers to an older round are dropped.
  unsigned round = 0;

  // Call this after the flags are final: the listener may read them back through fill before it
  // returns.
  void changed() {
    if (events.facts_changed) events.facts_changed();
  }
  void try_register();
  void query_host();
};

namespace {

// Travels with one asynchronous request and remembers the round it was sent in; current() deletes
// it when the answer arrives.
struct Call {
  SniItem::State* state;
  unsigned round;
};

// An answer that belongs to a cancelled item or an older round of the watcher.
SniItem::State* current(GObject* source, GAsyncResult* result, gpointer data, GVariant** reply,
                        GError** error) {
  auto* call = static_cast<Call*>(data);
  *reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error);
  SniItem::State* state = nullptr;
  // Cancellation is tested first because the State may already be freed by then; call->state may
  // be followed only when the request was not cancelled. The caller still has to release the reply
  // and the error when this returns null.
  const bool cancelled = *error && g_error_matches(*error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
  if (!cancelled && call->round == call->state->round) state = call->state;
  delete call;
  return state;
}

void on_host_answer(GObject* source, GAsyncResult* result, gpointer data) {
  GVariant* reply = nullptr;
  GError* error = nullptr;
  SniItem::State* state = current(source, result, data, &reply, &error);
  if (state) {
    // An error or a value that is not boolean counts as "no host".
    bool host = false;
    if (reply) {
      GVariant* value = nullptr;
      g_variant_get(reply, "(v)", &value);
      host = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
      g_variant_unref(value);
    }
    state->host = host;
    // Set even when the query failed, otherwise sni_pending would stay true and hold back the
    // XEmbed icon for as long as this watcher runs.
    state->host_known = true;
    state->changed();
  }
  if (reply) g_variant_unref(reply);
  if (error) g_error_free(error);
}

void on_register_answer(GObject* source, GAsyncResult* result, gpointer data) {
  GVariant* reply = nullptr;
  GError* error = nullptr;
  SniItem::State* state = current(source, result, data, &reply, &error);
  if (state) {
    if (reply) {
      state->registered = true;
      // No changed() here: the facts stay pending until the host answer, and on_host_answer
      // reports both results together.
      state->query_host();
    } else {
      host_log(std::string("StatusNotifierWatcher refused the tray icon: ") + error->message);
      state->register_failed = true;
      state->changed();
    }
  }
  if (reply) g_variant_unref(reply);
  if (error) g_error_free(error);
}

}  // namespace

// Both on_name_acquired and on_watcher_appeared call this, and whichever comes second sends the
// request. If the watcher appears first, name_owned is still false and the call returns; the later
// name callback then registers.
void SniItem::State::try_register() {
  if (!name_owned || !watcher || registered) return;
  g_dbus_connection_call(bus, kWatcherName, kWatcherPath, kWatcherInterface,
                         "RegisterStatusNotifierItem", g_variant_new("(s)", bus_name.c_str()),
                         nullptr, G_DBUS_CALL_FLAGS_NONE, -1, cancel, on_register_answer,
                         new Call{this, round});
}

// Reads the watcher's property afresh. The reply type "(v)" is enforced by GDBus, but the type
// inside the variant is not, so on_host_answer checks that itself.
void SniItem::State::query_host() {
  g_dbus_connection_call(bus, kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", kWatcherInterface, "IsStatusNotifierHostRegistered"),
                         G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, -1, cancel, on_host_answer,
                         new Call{this, round});
}

namespace {

SniItem::State& state_of(gpointer data) {
  return *static_cast<SniItem::State*>(data);
}

GVariant* get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                       const gchar* name, GError** error, gpointer data) {
  auto& s = state_of(data);
  const std::string_view p = name;
  if (p == "Category") return g_variant_new_string("ApplicationStatus");
  if (p == "Id") return g_variant_new_string(s.id.c_str());
  if (p == "Title") return g_variant_new_string(s.look.title.c_str());
  if (p == "Status") return g_variant_new_string("Active");
  if (p == "WindowId") return g_variant_new_int32(0);
  if (p == "IconName") return g_variant_new_string(s.look.icon_name.c_str());
  // GDBus drops one reference to whatever is returned here, so the shared array needs an extra one
  // for each read; without it the State's own reference would be used up.
  if (p == "IconPixmap") return g_variant_ref(s.pixmaps);
  if (p == "IconThemePath" || p == "OverlayIconName" || p == "AttentionIconName" ||
      p == "AttentionMovieName")
    return g_variant_new_string("");
  if (p == "OverlayIconPixmap" || p == "AttentionIconPixmap") return empty_pixmaps();
  // The slots are icon name, icon pixmaps, title and description; the tooltip goes in as the
  // title.
  if (p == "ToolTip")
    return g_variant_new("(s@a(iiay)ss)", "", empty_pixmaps(), s.tooltip.c_str(), "");
  if (p == "ItemIsMenu") return g_variant_new_boolean(FALSE);
  if (p == "Menu") return g_variant_new_object_path(kSniMenuPath);
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
  return nullptr;
}

void call_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                 GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
  auto& s = state_of(data);
  const std::string_view m = method;
  std::string token;
  if (m == "ProvideXdgActivationToken") {
    // "&s" only borrows the string from parameters, which belong to the invocation. Replying gives
    // the invocation away, so the token is copied first.
    const gchar* text = nullptr;
    g_variant_get(parameters, "(&s)", &text);
    token = text;
  }
  // Answered before acting: the panel waits for nothing we do.
  g_dbus_method_invocation_return_value(invocation, nullptr);
  if (m == "ProvideXdgActivationToken" && s.events.activation_token)
    s.events.activation_token(std::move(token));
  if (m == "Activate" && s.events.activate) s.events.activate();
  if (m == "SecondaryActivate" && s.events.secondary_activate) s.events.secondary_activate();
  // The panel draws the menu itself (ItemIsMenu is false and Menu is set);
  // all that is left to do is bring the toggle's text up to date.
  if (m == "ContextMenu" && s.events.menu_opening) s.events.menu_opening();
}

const GDBusInterfaceVTable kVTable = {call_method, get_property, nullptr, {}};

void on_name_acquired(GDBusConnection*, const gchar*, gpointer data) {
  auto& s = state_of(data);
  s.name_owned = true;
  s.try_register();
  s.changed();
}

// Only when the bus itself goes away: no watcher can show the icon then.
void on_name_lost(GDBusConnection*, const gchar*, gpointer data) {
  auto& s = state_of(data);
  // Moving to a new round makes current() drop registration and host answers still under way.
  ++s.round;
  s.name_owned = s.registered = s.host = s.host_known = false;
  // The watcher flag may still be true here. With registered false, only this flag keeps fill from
  // reporting a pending icon.
  s.register_failed = true;
  s.changed();
}

void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
  auto& s = state_of(data);
  // Has to come before try_register, which copies the round into its request; bumped afterwards,
  // the answer would be dropped as stale.
  ++s.round;
  s.watch_known = s.watcher = true;
  // A new watcher knows nothing of this item, so what an earlier one answered is forgotten and
  // registration starts over.
  s.registered = s.register_failed = s.host = s.host_known = false;
  s.try_register();
  s.changed();
}

// Also called soon after the start when no watcher is running, which is how watch_known becomes
// true on such desktops. name_owned is kept, so a watcher that appears later gets a registration
// at once.
void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
  auto& s = state_of(data);
  ++s.round;
  s.watch_known = true;
  s.watcher = s.registered = s.register_failed = s.host = s.host_known = false;
  s.changed();
}

void on_watcher_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                       const gchar* signal, GVariant*, gpointer data) {
  auto& s = state_of(data);
  const std::string_view name = signal;
  // Before registration the signal can be ignored, since an accepted registration asks for the
  // host anyway.
  if (!s.registered) return;
  // Asks again rather than deciding from the signal, because another host may remain when one
  // leaves.
  if (name == "StatusNotifierHostRegistered" || name == "StatusNotifierHostUnregistered")
    s.query_host();
}

}  // namespace

Result<std::unique_ptr<SniItem>> SniItem::create(const TraySpec& spec, SniLook look,
                                                 SniEvents events) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    std::string text = error ? error->message : "no session bus";
    if (error) g_error_free(error);
    return fail(text);
  }
  auto s = std::make_unique<State>();
  // Stays valid when the unique_ptr is moved into the item below, since only the ownership moves.
  State* raw = s.get();
  s->events = std::move(events);
  s->look = std::move(look);
  s->id = spec.id;
  s->tooltip = spec.tooltip;
  s->bus_name = sni_bus_name(static_cast<long>(getpid()));
  s->bus = bus;
  s->cancel = g_cancellable_new();
  s->pixmaps = pixmaps_variant(s->look.pixmaps);
  s->node = g_dbus_node_info_new_for_xml(kItemXml, nullptr);
  // From here on the item's destructor undoes whatever was set up.
  std::unique_ptr<SniItem> item(new SniItem(std::move(s)));
  // The object is exported before the name is requested, so a panel that sees the name can already
  // read its properties.
  raw->object_id = g_dbus_connection_register_object(bus, kItemPath, raw->node->interfaces[0],
                                                     &kVTable, raw, nullptr, &error);
  if (!raw->object_id) {
    std::string text = error->message;
    g_error_free(error);
    return fail(text);
  }
  raw->menu = std::make_unique<SniMenu>(
      spec,
      [raw] {
        if (raw->events.menu_opening) raw->events.menu_opening();
      },
      [raw](std::string_view id) {
        if (raw->events.menu_item) raw->events.menu_item(id);
      });
  raw->signal_id = g_dbus_connection_signal_subscribe(
      bus, kWatcherName, kWatcherInterface, nullptr, kWatcherPath, nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE, on_watcher_signal, raw, nullptr);
  // With DO_NOT_QUEUE a name that is already taken is refused instead of waited for.
  raw->own_id =
      g_bus_own_name_on_connection(bus, raw->bus_name.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
                                   on_name_acquired, on_name_lost, raw, nullptr);
  raw->watch_id =
      g_bus_watch_name_on_connection(bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                     on_watcher_appeared, on_watcher_vanished, raw, nullptr);
  return item;
}

SniItem::SniItem(std::unique_ptr<State> state) : s_(std::move(state)) {}

SniItem::~SniItem() {
  // Comes first so that answers still under way arrive as cancelled and current() leaves the State
  // alone.
  g_cancellable_cancel(s_->cancel);
  withdraw();
  if (s_->watch_id) g_bus_unwatch_name(s_->watch_id);
  if (s_->signal_id) g_dbus_connection_signal_unsubscribe(s_->bus, s_->signal_id);
  // Released here rather than with the State, which is destroyed only after the bus reference
  // below is given up.
  s_->menu.reset();
  if (s_->object_id) g_dbus_connection_unregister_object(s_->bus, s_->object_id);
  g_dbus_node_info_unref(s_->node);
  g_variant_unref(s_->pixmaps);
  g_object_unref(s_->cancel);
  g_object_unref(s_->bus);
}

void SniItem::set_item_text(std::string_view id, std::string_view text) {
  s_->menu->set_text(id, text);
}

// Fills in only the StatusNotifier facts; x11 and xembed_embedded are left to the caller.
void SniItem::fill(TrayFacts& facts) const {
  facts.watcher = s_->watcher;
  facts.registered = s_->registered;
  facts.host = s_->host;
  // Until the watcher has answered, an XEmbed icon offered meanwhile would
  // flash up beside the one a host is about to show.
  const State& s = *s_;
  // With no watcher, watch_known is true and watcher false, so nothing is pending. With a watcher,
  // it stays pending through registration until the host answer, or until a refusal.
  facts.sni_pending =
      !s.watch_known || (s.watcher && !s.register_failed && (!s.registered || !s.host_known));
}

void SniItem::withdraw() {
  // Makes a second call harmless, as when the tray is hidden first and the item destroyed later.
  if (!s_->own_id) return;
  g_bus_unown_name(s_->own_id);
  s_->own_id = 0;
  // Keeps a watcher that appears later from being sent a new registration.
  s_->name_owned = false;
  // Blocks until queued messages are written out, so they are not lost if the process ends right
  // after.
  g_dbus_connection_flush_sync(s_->bus, nullptr, nullptr);
}

}  // namespace ov::gtk
