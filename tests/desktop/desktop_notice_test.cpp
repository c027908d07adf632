// Desktop notices over a real session bus: a dbus-daemon of the test's own, and on it
// a notification service of ours that records what it is asked to show.

#include "desktop/desktop_notice.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/child_posix.h"

namespace {

using namespace ostrel::desktop;
using namespace std::chrono_literals;

// Introspection data for the one method the fake service answers: Notify's eight inputs and its id
// output, in the order onCall unpacks them.
constexpr const char* kNotificationsXml = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
  </interface>
</node>)";

// The notification service: owns the well-known name on its own connection and
// answers Notify from a main loop of its own thread.
class NotificationService {
 public:
  // The private context is made thread default only while connecting and registering, so the
  // object's callbacks are dispatched on it; after that, the loop thread takes it over. An error
  // only fills failure_, and the thread is started either way, so the destructor's quit and join
  // always have a thread to stop.
  explicit NotificationService(const std::string& address) {
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    g_main_context_push_thread_default(context_);
    GError* error = nullptr;
    connection_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (connection_ == nullptr) {
      failure_ = error->message;
      g_error_free(error);
    } else {
      GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kNotificationsXml, nullptr);
      // Static, because GLib keeps this pointer for as long as the object stays registered.
      static const GDBusInterfaceVTable kVtable = {&NotificationService::onCall, nullptr, nullptr, {}};
      g_dbus_connection_register_object(connection_, "/org/freedesktop/Notifications", node->interfaces[0], &kVtable,
                                        this, nullptr, nullptr);
      g_dbus_node_info_unref(node);
      // Asks the bus for the well-known name on this connection; a failed call leaves its message
      // in failure_, which the test requires to be empty.
      GVariant* owned = g_dbus_connection_call_sync(
          connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", "org.freedesktop.Notifications", 4U), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
          5000, nullptr, &error);
      if (owned == nullptr) {
        failure_ = error->message;
        g_error_free(error);
      } else {
        g_variant_unref(owned);
      }
    }
    g_main_context_pop_thread_default(context_);
    thread_ = std::thread([this] {
      g_main_context_push_thread_default(context_);
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context_);
    });
  }
  // Quits and joins the loop before the connection is released, so onCall cannot run against a
  // torn-down service.
  ~NotificationService() {
    g_main_loop_quit(loop_);
    thread_.join();
    if (connection_ != nullptr) g_object_unref(connection_);
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }
  const std::string& failure() const { return failure_; }
  // Returns a copy taken under the lock, because onCall appends from the loop thread.
  std::vector<std::vector<std::string>> shown() {
    std::lock_guard lock(mu_);
    return shown_;
  }

 private:
  // Runs on the loop thread. The &s forms borrow strings from parameters, and they are copied into
  // shown_ before this returns. The replaces_id, actions, hints and timeout are ignored, and every
  // call is answered with id 1.
  static void onCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                     GDBusMethodInvocation* invocation, gpointer self) {
    const gchar* app = nullptr;
    const gchar* summary = nullptr;
    const gchar* body = nullptr;
    g_variant_get(parameters, "(&su&s&s&s@as@a{sv}i)", &app, nullptr, nullptr, &summary, &body, nullptr, nullptr,
                  nullptr);
    auto* service = static_cast<NotificationService*>(self);
    {
      std::lock_guard lock(service->mu_);
      service->shown_.push_back({app, summary, body});
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 1U));
  }

  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  std::string failure_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::vector<std::string>> shown_;
};

TEST(DesktopNotice, ShownByTheSessionBusServiceAsTextOrRefusedWithTheBusWords) {
  // The test is skipped rather than failed when dbus-daemon is not installed.
  if (!std::filesystem::exists("/usr/bin/dbus-daemon")) GTEST_SKIP() << "no dbus-daemon (scripts/setup.sh installs it)";
  ostrel::testing::RunningProgram bus({"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=1"});
  auto address = bus.readLine(10s);
  // With --print-address=1 the daemon writes its bus address on stdout; an empty or missing line
  // means the bus did not start, so its stderr is shown.
  ASSERT_TRUE(address && !address->empty()) << bus.stderrText();
  // The process's session bus is this one from its first use on.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address->c_str(), 1);

  // No notification service on the bus yet: the bus's own refusal.
  auto refused = sendDesktopNotice({"New listener on all interfaces", "TCP port 8080 (python3, PID 1)"});
  // Nothing owns the notification name yet, so the error message is expected to mention it.
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("org.freedesktop.Notifications"), std::string::npos)
      << refused.error().message();

  // Joins the same bus only after the refusal has been checked.
  NotificationService service(*address);
  ASSERT_EQ(service.failure(), "");
  // A process may name itself as markup; the notice shows it as text.
  ASSERT_TRUE(sendDesktopNotice({"New listener on all interfaces", "TCP port 8080 (<a href=\"x\">evil</a>, PID 7)"}));
  // sendDesktopNotice returning means the reply arrived, and onCall records before it replies, so
  // the call is already in shown.
  auto shown = service.shown();
  ASSERT_EQ(shown.size(), 1U);
  EXPECT_EQ(shown[0][0], "Ostrel");
  EXPECT_EQ(shown[0][1], "New listener on all interfaces");
  // The body arrives with markup escaped as entities, so a server that renders markup shows the
  // process name as literal text.
  EXPECT_EQ(shown[0][2], "TCP port 8080 (&lt;a href=&quot;x&quot;&gt;evil&lt;/a&gt;, PID 7)");
}

}  // namespace
