// Desktop notifications through a real session bus (a private dbus-daemon)
// with a small notification service on it, as a desktop has; and the print
// server's case with no bus, or a bus without the service, where nothing is
// shown and nothing hangs.

#include <gtest/gtest.h>

#include <gio/gio.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/platform/notify.hpp"
#include "tests/print/test_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;

using print_test::ScopedEnv;

// A private session bus: dbus-daemon on a socket in a temp directory,
// stopped by its PID.
class SessionBus {
 public:
  // Blocks until the daemon has printed its address, so a finished object is a bus that clients
  // can connect to.
  SessionBus() {
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
    const std::string listen = "unix:path=" + (m_dir.path() / "bus").string();
    m_pid = ::fork();
    // In the child the pipe becomes descriptor 1, the one --print-address=1 writes to. The _exit
    // is reached only when exec fails, and it leaves without running the exit handlers inherited
    // from the test process.
    if (m_pid == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
      ::execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1",
               ("--address=" + listen).c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    char buffer[512];
    std::string line;
    // The address may come in pieces, so gather until a newline. With the parent's copy of the
    // write end closed, a daemon that dies early gives end of file here instead of a read that
    // never returns.
    for (;;) {
      const ssize_t n = ::read(out[0], buffer, sizeof buffer);
      if (n <= 0) break;
      line.append(buffer, static_cast<std::size_t>(n));
      if (line.find('\n') != std::string::npos) break;
    }
    ::close(out[0]);
    if (line.empty()) throw std::runtime_error("dbus-daemon did not start");
    // The printed address can say more than the one asked for, such as the bus's guid, so clients
    // get this text, less its newline.
    address = line.substr(0, line.find('\n'));
  }
  // Waiting for the daemon to end both reaps it and keeps the socket's directory in place until
  // then, as m_dir is destroyed after this body.
  ~SessionBus() {
    ::kill(m_pid, SIGTERM);
    ::waitpid(m_pid, nullptr, 0);
  }
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;

  std::string address;

 private:
  test_support::TempDir m_dir;
  pid_t m_pid = -1;
};

// The notification service of a desktop, as small as it can be: it owns
// the well-known name, answers GetCapabilities and records every Notify.
class NotificationService {
 public:
  struct Shown {
    std::string app;
    std::string title;
    std::string body;
  };

  // Returns once run has reported on its thread, so a test can send its first notification
  // straight away.
  NotificationService(const std::string& address, bool body_markup) : m_markup(body_markup) {
    std::promise<bool> ready;
    auto owned = ready.get_future();
    m_thread = std::thread([this, address, &ready] { run(address, ready); });
    if (owned.wait_for(10s) != std::future_status::ready || !owned.get()) {
      throw std::runtime_error("the notification service did not come up");
    }
  }
  // The loop pointer was set before the promise was fulfilled, so it can be used here. Quitting
  // makes run leave its loop, clean up and end, which the join waits for.
  ~NotificationService() {
    g_main_loop_quit(m_loop);
    m_thread.join();
  }
  NotificationService(const NotificationService&) = delete;
  NotificationService& operator=(const NotificationService&) = delete;

  // Hands out a copy, since on_call may append on the service thread while the test reads.
  std::vector<Shown> shown() {
    std::lock_guard lock(m_mutex);
    return m_shown;
  }

 private:
  // GDBus checks a call's arguments against these signatures before on_call sees them, so the
  // Notify part has to agree with the format string used there to unpack them.
  static constexpr const char* introspection =
      "<node><interface name='org.freedesktop.Notifications'>"
      "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
      "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
      "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
      "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
      "<arg type='u' direction='out'/></method>"
      "</interface></node>";

  // Runs on the service thread, dispatched by the loop in run. Whatever is not GetCapabilities is
  // taken to be Notify, the only other method the interface declares.
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
                      GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<NotificationService*>(data);
    if (std::string_view(method) == "GetCapabilities") {
      GVariantBuilder caps;
      g_variant_builder_init(&caps, G_VARIANT_TYPE("as"));
      g_variant_builder_add(&caps, "s", "body");
      // Offering body-markup is what tells a client that the body is read as markup and needs
      // escaping.
      if (self->m_markup) g_variant_builder_add(&caps, "s", "body-markup");
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(as)", &caps));
      return;
    }
    const gchar* app = nullptr;
    const gchar* title = nullptr;
    const gchar* body = nullptr;
    // The & forms borrow strings owned by params, so they are not freed here and are copied into
    // Shown below; a null target skips a value. Title and body are the fourth and fifth arguments.
    g_variant_get(params, "(&su&s&s&s@as@a{sv}i)", &app, nullptr, nullptr, &title, &body, nullptr, nullptr, nullptr);
    {
      // Recorded before the reply goes out, so a client that has its answer can count on shown()
      // holding the entry.
      std::lock_guard lock(self->m_mutex);
      self->m_shown.push_back(Shown{app, title, body});
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 1u));
  }

  // The context becomes this thread's default before the object is registered, because GDBus
  // delivers method calls to the context that was the default at registration.
  void run(const std::string& address, std::promise<bool>& ready) {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    m_loop = g_main_loop_new(context, FALSE);
    GError* error = nullptr;
    const auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                         G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, nullptr, &error);
    bool ok = bus != nullptr;
    if (ok) {
      GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(introspection, nullptr);
      static const GDBusInterfaceVTable vtable{&NotificationService::on_call, nullptr, nullptr, {}};
      // The object is exported before the name is requested, so whoever finds the name owned finds
      // the object behind it too.
      ok = g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", node->interfaces[0], &vtable, this,
                                             nullptr, nullptr) != 0;
      g_dbus_node_info_unref(node);
      GVariant* owned =
          g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                      "RequestName", g_variant_new("(su)", "org.freedesktop.Notifications", 4u),
                                      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      ok = ok && owned != nullptr;
      if (owned != nullptr) g_variant_unref(owned);
    }
    if (error != nullptr) g_error_free(error);
    // Calls that arrive between this and the loop's start wait in the context and are handled once
    // it runs. On failure the loop is skipped and only the cleanup follows.
    ready.set_value(ok);
    if (ok) g_main_loop_run(m_loop);
    if (bus != nullptr) {
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    g_main_loop_unref(m_loop);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  bool m_markup;
  GMainLoop* m_loop = nullptr;
  std::thread m_thread;
  std::mutex m_mutex;  // guards m_shown
  std::vector<Shown> m_shown;
};

TEST(DesktopNotification, ReachesTheServiceOnTheSessionBus) {
  SessionBus bus;
  ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", bus.address);
  NotificationService service(bus.address, false);
  auto shown =
      agent_app::show_notification("Labels are not printing", "Zebra stopped: out of labels; 2 labels waiting.");
  ASSERT_TRUE(shown) << shown.error();
  const auto all = service.shown();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].app, "Crateblossom Print");
  EXPECT_EQ(all[0].title, "Labels are not printing");
  EXPECT_EQ(all[0].body, "Zebra stopped: out of labels; 2 labels waiting.");
}

// With body-markup offered, angle brackets and ampersands must arrive as entities, so the service
// shows the printer's text literally rather than as bold type.
TEST(DesktopNotification, PrinterTextIsEscapedForAServiceThatReadsMarkup) {
  SessionBus bus;
  ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", bus.address);
  NotificationService service(bus.address, true);
  ASSERT_TRUE(agent_app::show_notification("Labels are not printing", "<b>Zebra</b> & co stopped"));
  const auto all = service.shown();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].body, "&lt;b&gt;Zebra&lt;/b&gt; &amp; co stopped");
}

TEST(DesktopNotification, NothingShownAndNothingHangsWithoutBusOrService) {
  test_support::TempDir runtime_dir;
  {
    // A print server: no bus address, no bus socket in the runtime directory.
    ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    ScopedEnv dir("XDG_RUNTIME_DIR", runtime_dir.path().string());
    auto shown = agent_app::show_notification("t", "b");
    ASSERT_FALSE(shown);
    EXPECT_EQ(shown.error(), agent_app::no_session_bus_text);
  }
  {
    ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", "disabled:");
    auto shown = agent_app::show_notification("t", "b");
    ASSERT_FALSE(shown);
    EXPECT_EQ(shown.error(), agent_app::no_session_bus_text);
  }
  {
    // A bus, but no notification service on it: the bus says so at once
    // (ServiceUnknown), rather than the call running into its time limit.
    SessionBus bus;
    ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", bus.address);
    // The limit is generous, so an error naming ServiceUnknown shows that the bus answered and the
    // time did not simply run out.
    auto shown = agent_app::show_notification("t", "b", 20s);
    ASSERT_FALSE(shown);
    EXPECT_NE(shown.error().find("no notification service"), std::string::npos) << shown.error();
    EXPECT_NE(shown.error().find("ServiceUnknown"), std::string::npos) << shown.error();
  }
}

}  // namespace
