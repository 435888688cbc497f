/*
 * Shows a desktop notification by talking to the session bus directly through GDBus. A cheap
 * environment check comes first, then a private connection, a capability query that decides
 * whether the body needs escaping, and last the Notify call; the first step that fails ends the
 * attempt with its reason as text. The blocking work is handed to the runtime's pool by a small
 * coroutine, which logs the failures worth knowing about.
 */
#include "app/platform/notify.hpp"

#include <gio/gio.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "core/log.hpp"
#include "core/text.hpp"

namespace agent_app {

namespace {

constexpr const char* service_name = "org.freedesktop.Notifications";
constexpr const char* service_path = "/org/freedesktop/Notifications";

// These deleters need no null checks, because unique_ptr calls its deleter only for a non-null
// pointer.
struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
struct ObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
struct VariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
struct GFree {
  void operator()(gpointer p) const { g_free(p); }
};

std::string text_of(GError* e) { return e != nullptr && e->message != nullptr ? e->message : "unknown error"; }

// Whether a session bus could be there at all. GIO would otherwise try to
// start one through dbus-launch, which on a print server without X fails
// slowly, or worse, leaves a bus behind.
bool session_bus_configured() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // A set address decides alone: "disabled:" answers false, and any other value answers true
  // without a look at the runtime directory.
  if (address != nullptr && address[0] != '\0') return std::string_view(address) != "disabled:";
  const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
  if (runtime_dir == nullptr || runtime_dir[0] == '\0') return false;
  std::error_code ec;
  // With XDG_RUNTIME_DIR=/run/user/1000 this tests /run/user/1000/bus. The error_code overload
  // turns a missing or unreadable path into false instead of an exception.
  return std::filesystem::is_socket(std::filesystem::path(runtime_dir) / "bus", ec);
}

}  // namespace

std::expected<void, std::string> show_notification(const std::string& title, const std::string& body,
                                                   std::chrono::milliseconds limit) {
  if (!session_bus_configured()) return std::unexpected(std::string(no_session_bus_text));
  // GLib wants the error pointer null before each call. Reusing raw keeps to that because every
  // failed call returns at once, so a later call is reached only while raw is still null.
  GError* raw = nullptr;
  std::unique_ptr<gchar, GFree> address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
  std::unique_ptr<GError, ErrorFree> error(raw);
  if (!address) return std::unexpected(std::string(no_session_bus_text) + " (" + text_of(error.get()) + ")");
  // A connection of its own, closed when done: the shared one would outlive
  // a bus that went away and pin the address the agent first saw.
  const auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                       G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  std::unique_ptr<GDBusConnection, ObjectUnref> bus(
      g_dbus_connection_new_for_address_sync(address.get(), flags, nullptr, nullptr, &raw));
  error.reset(raw);
  if (!bus) return std::unexpected("cannot reach the session bus (" + text_of(error.get()) + ")");
  const int timeout = static_cast<int>(limit.count());

  // Services that read markup in the body would let a printer's name
  // restyle the notification; there the body is escaped.
  bool markup = false;
  std::unique_ptr<GVariant, VariantUnref> caps(
      g_dbus_connection_call_sync(bus.get(), service_name, service_path, service_name, "GetCapabilities", nullptr,
                                  G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, timeout, nullptr, &raw));
  error.reset(raw);
  if (!caps) return std::unexpected("no notification service (" + text_of(error.get()) + ")");
  {
    GVariantIter* iter = nullptr;
    const gchar* cap = nullptr;
    g_variant_get(caps.get(), "(as)", &iter);
    // "&s" borrows each string from caps, so cap is not freed and must not be used after caps is
    // gone. The iterator itself was allocated by g_variant_get and is freed below.
    while (g_variant_iter_next(iter, "&s", &cap)) {
      if (std::string_view(cap) == "body-markup") markup = true;
    }
    g_variant_iter_free(iter);
  }
  std::string shown = body;
  if (markup) {
    // A body of "Tray <2>" goes out as "Tray &lt;2&gt;"; -1 means the text is read up to its
    // terminating null.
    std::unique_ptr<gchar, GFree> escaped(g_markup_escape_text(body.c_str(), -1));
    shown = escaped.get();
  }

  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(1));
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string("com.crateblossom.printagent"));
  // The format consumes both builders, so they need no clearing. The 0 asks for a new notification
  // rather than replacing one, and the final -1 leaves the expiry to the service. The result is a
  // floating reference that the call below takes over, which is why params has no owner here.
  GVariant* params = g_variant_new("(susssasa{sv}i)", "Crateblossom Print", 0u, "printer", title.c_str(), shown.c_str(),
                                   &actions, &hints, -1);
  std::unique_ptr<GVariant, VariantUnref> reply(
      g_dbus_connection_call_sync(bus.get(), service_name, service_path, service_name, "Notify", params,
                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, timeout, nullptr, &raw));
  error.reset(raw);
  if (!reply) return std::unexpected("the notification service refused (" + text_of(error.get()) + ")");
  return {};
}

void send_desktop_notification(agent_core::Runtime& runtime, std::string title, std::string body) {
  auto show = [title = std::move(title), body = std::move(body)] { return show_notification(title, body); };
  // The lambda captures nothing and takes its data as parameters, which are kept in the coroutine
  // frame; captures would be lost with the lambda object once this function returns.
  auto task = [](agent_core::Runtime& rt, auto call) -> boost::asio::awaitable<void> {
    auto shown = co_await rt.blocking(std::move(call));
    // Two layers of result: the outer one fails when the blocking call itself did not deliver, the
    // inner one holds what show_notification answered.
    if (!shown) {
      agent_core::logger(agent_core::log_app)->debug("desktop notification not shown: {}", shown.error());
    } else if (!*shown && shown->error() != no_session_bus_text) {
      agent_core::logger(agent_core::log_app)
          ->debug("desktop notification not shown: {}", agent_core::log_safe(shown->error()));
    }
  };
  runtime.spawn(task(runtime, std::move(show)));
}

}  // namespace agent_app
