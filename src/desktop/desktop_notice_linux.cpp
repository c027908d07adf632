#include <gio/gio.h>

#include "desktop/desktop_notice.h"

namespace ostrel::desktop {

namespace {

base::Error busError(std::string_view context, GError* error) {
  std::string text(context);
  text += ": ";
  text += error != nullptr && error->message != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return base::Error(text);
}

}  // namespace

base::Status sendDesktopNotice(const ListenerAlert& alert) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) return base::fail(busError("no session bus", error));

  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(1));
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string("ostrel"));
  // A notice's body may be read as markup, and a process names itself: its name is
  // shown as text, never as a link or formatting.
  gchar* body = g_markup_escape_text(alert.body.c_str(), -1);
  // app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout.
  GVariant* parameters =
      g_variant_new("(susssasa{sv}i)", "Ostrel", 0U, "ostrel", alert.title.c_str(), body, &actions, &hints, -1);
  g_free(body);
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                                "org.freedesktop.Notifications", "Notify", parameters,
                                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
  g_object_unref(bus);
  if (reply == nullptr) return base::fail(busError("desktop notification", error));
  g_variant_unref(reply);
  return {};
}

}  // namespace ostrel::desktop
