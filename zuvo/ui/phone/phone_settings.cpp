/*
 * Holds one process-wide flag that loading, user changes and the reset all pass through `set`, so
 * listeners are told only when the value really differs.
 */
#include "zuvo/ui/phone/phone_settings.h"

#include <QQmlEngine>

#include "zuvo/app/gallery.h"

namespace zuvo {

PhoneSettings& PhoneSettings::instance() {
    static PhoneSettings settings;
    return settings;
}

PhoneSettings* PhoneSettings::create(QQmlEngine*, QJSEngine*) {
    // Without this the QML engine would own what the factory returns and try to delete a static
    // object when it shuts down.
    QQmlEngine::setObjectOwnership(&instance(), QQmlEngine::CppOwnership);
    return &instance();
}

void PhoneSettings::set(bool value) {
    if (m_gallery == value) return;
    m_gallery = value;
    Q_EMIT galleryChanged();
}

QCoro::Task<void> PhoneSettings::load(AppStorage& storage) {
    auto reading = GallerySetting::read(storage);
    const bool value = co_await std::move(reading);
    instance().set(value);
}

QCoro::Task<void> PhoneSettings::setGallery(AppStorage& storage, bool value) {
    instance().set(value);
    auto writing = GallerySetting::write(storage, value);
    co_await std::move(writing);
}

void PhoneSettings::reset() {
    instance().set(true);
}

} // namespace zuvo
