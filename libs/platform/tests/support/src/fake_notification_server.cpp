/*
 * Plays the notification service on a thread of its own with its own GLib main loop. start()
 * launches that thread, which connects, registers the object, claims the bus name and reports
 * through a promise whether all of it worked, before it runs the loop. From then on calls from the
 * bus arrive in on_call on that thread, and Notify calls are decoded and stored under a mutex.
 * Test threads see them only as copies, through received() or wait_for(). Destroying the server
 * stops the loop and joins the thread before anything it uses is released.
 */
#include "platform_test/fake_notification_server.hpp"

#include <gio/gio.h>

#include <cstdlib>
#include <future>
#include <thread>
#include <utility>

namespace platform_test {

namespace {

// GDBus checks incoming calls against these signatures before it calls the handler. The input
// types of Notify, read in order, must therefore match the format string in record().
constexpr const char* kIntrospection = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>)";

// Opens a new connection instead of the one GLib shares within the process, so closing it disturbs
// nobody else. Gives null when the address is unset or empty or the connection fails; the reason
// is dropped. The caller closes the connection and releases it.
GDBusConnection* private_session_connection() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!address || !*address) return nullptr;
    GError* error = nullptr;
    GDBusConnection* c = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_clear_error(&error);
    return c;
}

}  // namespace

// Really connects, so an address that is set but no longer answered gives false.
bool session_bus_available() {
    GDBusConnection* c = private_session_connection();
    if (!c) return false;
    g_dbus_connection_close_sync(c, nullptr, nullptr);
    g_object_unref(c);
    return true;
}

// Everything the server thread works with. GLib gets a raw pointer to this object as callback
// data, so it must stay at one address and outlive the thread.
struct FakeNotificationServer::Impl {
    std::vector<std::string> capabilities;
    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    GDBusConnection* connection = nullptr;
    GDBusNodeInfo* node = nullptr;
    guint registration = 0;
    std::thread thread;

    mutable std::mutex mutex;
    mutable std::condition_variable arrived;
    std::vector<ReceivedNotification> received;  // under mutex
    std::uint32_t next_id = 0;                   // on the thread only

    // The thread goes first, since on_call uses this object. Then the registration is removed
    // while its connection still exists, and the references are dropped last. Each member is
    // checked, because a failed start leaves some of them unset; the thread is then already
    // joined.
    ~Impl() {
        if (thread.joinable()) {
            g_main_loop_quit(loop);
            thread.join();
        }
        if (registration) g_dbus_connection_unregister_object(connection, registration);
        if (connection) {
            g_dbus_connection_close_sync(connection, nullptr, nullptr);
            g_object_unref(connection);
        }
        if (node) g_dbus_node_info_unref(node);
        if (loop) g_main_loop_unref(loop);
        if (context) g_main_context_unref(context);
    }

    void record(GVariant* parameters) {
        const gchar* app = nullptr;
        guint32 replaces = 0;
        const gchar* icon = nullptr;
        const gchar* summary = nullptr;
        const gchar* body = nullptr;
        GVariantIter* actions = nullptr;
        GVariantIter* hints = nullptr;
        gint32 timeout = 0;
        // The strings marked & point into parameters and are not freed here. The array and the
        // dictionary come as iterators, which this method has to free.
        g_variant_get(parameters, "(&su&s&s&sasa{sv}i)", &app, &replaces, &icon, &summary, &body,
                      &actions, &hints, &timeout);
        // Copies the strings, so the stored record does not depend on the message.
        ReceivedNotification n{app, icon, summary, body, {}, {}, {}};
        const gchar* action = nullptr;
        while (g_variant_iter_next(actions, "&s", &action)) n.actions.emplace_back(action);
        const gchar* key = nullptr;
        GVariant* value = nullptr;
        // The key is borrowed, but each value comes with a reference of its own, hence the unref
        // in every round.
        while (g_variant_iter_next(hints, "{&sv}", &key, &value)) {
            n.hint_names.emplace_back(key);
            // Hints of other types, a number for example, appear in hint_names only.
            if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING))
                n.string_hints[key] = g_variant_get_string(value, nullptr);
            g_variant_unref(value);
        }
        g_variant_iter_free(actions);
        g_variant_iter_free(hints);
        {
            // Held only for the append; decoding works on local data.
            std::lock_guard lock(mutex);
            received.push_back(std::move(n));
        }
        arrived.notify_all();
    }

    // Runs on the server thread. Every branch answers the invocation, as the caller would
    // otherwise wait until its timeout.
    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                        const gchar* method, GVariant* parameters,
                        GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        const std::string name = method;
        if (name == "GetCapabilities") {
            GVariantBuilder caps;
            g_variant_builder_init(&caps, G_VARIANT_TYPE("as"));
            for (const auto& c : self->capabilities) g_variant_builder_add(&caps, "s", c.c_str());
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(as)", &caps));
        } else if (name == "Notify") {
            // Stored before the reply is sent, so a client that has its answer can count on
            // finding the notification in received().
            self->record(parameters);
            g_dbus_method_invocation_return_value(invocation,
                                                  g_variant_new("(u)", ++self->next_id));
        } else if (name == "CloseNotification") {
            // A null result sends an empty reply, which fits a method without output values.
            g_dbus_method_invocation_return_value(invocation, nullptr);
        } else if (name == "GetServerInformation") {
            g_dbus_method_invocation_return_value(
                invocation, g_variant_new("(ssss)", "fake", "tavrine-tests", "1", "1.2"));
        } else {
            g_dbus_method_invocation_return_dbus_error(
                invocation, "org.freedesktop.DBus.Error.UnknownMethod", "unknown method");
        }
    }
};

std::unique_ptr<FakeNotificationServer> FakeNotificationServer::start(
    std::vector<std::string> capabilities) {
    auto impl = std::make_unique<Impl>();
    impl->capabilities = std::move(capabilities);
    // A context of its own, so that the loop handles only this server's events and the test needs
    // no running main loop.
    impl->context = g_main_context_new();
    impl->loop = g_main_loop_new(impl->context, FALSE);

    // The thread uses this local by reference. That works because start() does not return before
    // the value has been set.
    std::promise<bool> owned;
    auto owned_future = owned.get_future();
    Impl* raw = impl.get();
    impl->thread = std::thread([raw, &owned] {
        // Must come before connecting and registering: GDBus delivers method calls to the context
        // that was the thread's default at registration, and this is the one the loop runs.
        g_main_context_push_thread_default(raw->context);
        raw->connection = private_session_connection();
        bool ok = raw->connection != nullptr;
        if (ok) {
            raw->node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
            static const GDBusInterfaceVTable vtable = {&Impl::on_call, nullptr, nullptr, {}};
            // Registered before the name is requested, so whoever sees the name on the bus finds
            // the object already there.
            raw->registration = g_dbus_connection_register_object(
                raw->connection, "/org/freedesktop/Notifications", raw->node->interfaces[0],
                &vtable, raw, nullptr, nullptr);
            GError* error = nullptr;
            // Flag 4: do not queue; answer 1: we are the primary owner.
            GVariant* reply = g_dbus_connection_call_sync(
                raw->connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                "org.freedesktop.DBus", "RequestName",
                g_variant_new("(su)", "org.freedesktop.Notifications", 4u), G_VARIANT_TYPE("(u)"),
                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
            // Stays 0 when the call fails, which counts as not owning the name.
            guint32 answer = 0;
            if (reply) {
                g_variant_get(reply, "(u)", &answer);
                g_variant_unref(reply);
            }
            g_clear_error(&error);
            ok = raw->registration != 0 && answer == 1;
        }
        // Reached on success and on failure alike, since start() is blocked until a value arrives.
        // The loop runs only on success; otherwise the thread ends here.
        owned.set_value(ok);
        if (ok) g_main_loop_run(raw->loop);
        g_main_context_pop_thread_default(raw->context);
    });
    if (!owned_future.get()) {
        // The thread is ending by itself without a loop to quit. Once it is joined, the Impl
        // destructor releases whatever had been created.
        impl->thread.join();
        return nullptr;
    }
    // Plain new, because make_unique cannot reach the private constructor.
    return std::unique_ptr<FakeNotificationServer>(new FakeNotificationServer(std::move(impl)));
}

FakeNotificationServer::FakeNotificationServer(std::unique_ptr<Impl> impl)
    : impl_(std::move(impl)) {}

// Defined here, where Impl is complete, as the unique_ptr needs that to delete it.
FakeNotificationServer::~FakeNotificationServer() = default;

std::vector<ReceivedNotification> FakeNotificationServer::received() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->received;
}

// On timeout this returns what has come so far, possibly fewer than count, so the caller has to
// check the size.
std::vector<ReceivedNotification> FakeNotificationServer::wait_for(
    std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(impl_->mutex);
    // The condition is tested before waiting, so notifications that came earlier count too, and
    // again after each wake-up. The lock is held when it ends, which covers the copy below.
    impl_->arrived.wait_for(lock, limit, [&] { return impl_->received.size() >= count; });
    return impl_->received;
}

}  // namespace platform_test
