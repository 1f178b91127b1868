#pragma once

// The phone's gallery setting: one process-wide value the phone screens follow.

#include <QObject>
#include <QtQml/qqmlregistration.h>

#include <qcoro/qcorotask.h>

#include "zuvo/app/storage.h"

class QJSEngine;
class QQmlEngine;

namespace zuvo {

// The process-wide gallery setting the phone screens follow; true until loaded.
class PhoneSettings : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(bool gallery READ gallery NOTIFY galleryChanged)
public:
    static PhoneSettings& instance();
    // The QML singleton: the process-wide object, which no engine owns.
    static PhoneSettings* create(QQmlEngine*, QJSEngine*);
    bool gallery() const { return m_gallery; }

    static QCoro::Task<void> load(AppStorage& storage);
    // Changes the value at once (its listeners redraw), then stores it.
    static QCoro::Task<void> setGallery(AppStorage& storage, bool value);
    // Back to the unloaded value (tests).
    static void reset();

Q_SIGNALS:
    void galleryChanged();

private:
    // Only `instance`: QML takes the same object through `create`.
    PhoneSettings() = default;
    void set(bool value);
    bool m_gallery = true;
};

} // namespace zuvo
