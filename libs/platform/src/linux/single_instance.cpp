#include "platform/single_instance.hpp"

#include <gio/gio.h>

#include <string>
#include <utility>

namespace platform::single_instance {

namespace {

// "app.tavrine.download" → "/app/tavrine/download", as GApplication names
// its object path.
std::string object_path(const std::string& id) {
    std::string path = "/";
    for (const char c : id) path += (c == '.') ? '/' : (c == '-' ? '_' : c);
    return path;
}

class BusClaim final : public Claim {
  public:
    BusClaim(Role role, GApplication* application, std::function<void()> on_activate)
        : role_(role), application_(application), on_activate_(std::move(on_activate)) {
        if (application_ != nullptr && role_ == Role::Primary)
            g_signal_connect(application_, "activate", G_CALLBACK(activate_cb), this);
    }
    ~BusClaim() override {
        if (application_ != nullptr) {
            g_signal_handlers_disconnect_by_data(application_, this);
            g_object_unref(application_);
        }
    }
    Role role() const override { return role_; }

  private:
    static void activate_cb(GApplication*, gpointer self) {
        auto* claim = static_cast<BusClaim*>(self);
        if (claim->on_activate_) claim->on_activate_();
    }

    Role role_;
    GApplication* application_;
    std::function<void()> on_activate_;
};

}  // namespace

std::unique_ptr<Claim> claim(const std::string& application_id, std::function<void()> on_activate) {
    if (!g_application_id_is_valid(application_id.c_str()))
        return std::make_unique<BusClaim>(Role::Alone, nullptr, nullptr);
    GApplication* application =
        g_application_new(application_id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
    GError* error = nullptr;
    // Without a session bus the registration still succeeds, as a copy
    // that holds nothing: the instance lock alone keeps a second copy out.
    if (!g_application_register(application, nullptr, &error) ||
        g_application_get_dbus_connection(application) == nullptr) {
        if (error != nullptr) g_error_free(error);
        g_object_unref(application);
        return std::make_unique<BusClaim>(Role::Alone, nullptr, nullptr);
    }
    if (!g_application_get_is_remote(application))
        return std::make_unique<BusClaim>(Role::Primary, application, std::move(on_activate));

    // Asked and answered before this process ends: the first copy has
    // handled the activation when the call returns.
    GDBusConnection* bus = g_application_get_dbus_connection(application);
    bool forwarded = false;
    if (bus != nullptr) {
        GVariantBuilder platform_data;
        g_variant_builder_init(&platform_data, G_VARIANT_TYPE("a{sv}"));
        GVariant* reply = g_dbus_connection_call_sync(
            bus, application_id.c_str(), object_path(application_id).c_str(),
            "org.freedesktop.Application", "Activate", g_variant_new("(a{sv})", &platform_data),
            nullptr, G_DBUS_CALL_FLAGS_NONE, 10'000, nullptr, &error);
        if (reply != nullptr) {
            g_variant_unref(reply);
            forwarded = true;
        } else {
            g_error_free(error);
        }
    }
    if (!forwarded) {
        // The holder did not answer: leave it to the instance lock.
        g_object_unref(application);
        return std::make_unique<BusClaim>(Role::Alone, nullptr, nullptr);
    }
    return std::make_unique<BusClaim>(Role::Forwarded, application, nullptr);
}

}  // namespace platform::single_instance
