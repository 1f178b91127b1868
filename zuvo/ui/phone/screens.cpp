/*
 * Forwards page changes asked for in QML to the current navigator and the links functions; open
 * and back do nothing while there is no navigator.
 */
#include "zuvo/ui/phone/screens.h"

#include <QQmlEngine>

#include "zuvo/ui/phone/links.h"
#include "zuvo/ui/phone/navigator.h"
#include "zuvo_core/src/events.h"

namespace zuvo {

PhoneScreens& PhoneScreens::instance() {
    static PhoneScreens screens;
    return screens;
}

PhoneScreens* PhoneScreens::create(QQmlEngine*, QJSEngine*) {
    // Without this the QML engine could take ownership and try to delete a static object.
    QQmlEngine::setObjectOwnership(&instance(), QQmlEngine::CppOwnership);
    return &instance();
}

LinkHost* PhoneScreens::linkHost() const {
    return phoneLinkHost();
}

void PhoneScreens::open(const QString& screen) {
    auto* navigator = PhoneNavigator::current();
    if (!navigator) return;
    // "Settings" becomes "Settings.qml". The bytes need a named variable because constData points
    // into them.
    const QByteArray file = (screen + QStringLiteral(".qml")).toLatin1();
    navigator->open(phoneQml(file.constData()));
}

void PhoneScreens::back() {
    if (auto* navigator = PhoneNavigator::current()) navigator->pop();
}

void PhoneScreens::openLinks() {
    openPhoneLinks();
}

void PhoneScreens::startLink(QQuickItem* context) {
    spawn(startPhoneLink(context), "share a link");
}

} // namespace zuvo
