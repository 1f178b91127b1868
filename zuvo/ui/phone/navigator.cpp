/*
 * Couples a QML page stack to coroutines: a push asks the stack's QML function for a page, files a
 * completion under the page's address and waits on it. Popping, removing or destroying a page
 * leads to finish, which acts once per page and wakes the push with its result. The navigator's
 * destructor completes what is left. The newest navigator is the one that free functions such as
 * sheetParent use.
 */
#include "zuvo/ui/phone/navigator.h"

#include <QtQml/qqml.h>

#include "zuvo/ui/widgets/engine.h"
#include "zuvo/ui/widgets/scope.h"
#include "zuvo_core/src/events.h"

namespace zuvo {

namespace {
QPointer<PhoneNavigator>& currentNavigator() {
    static QPointer<PhoneNavigator> navigator;
    return navigator;
}
} // namespace

QUrl phoneQml(const char* file) {
    return moduleFile(QStringLiteral("Zuvo.Phone"), QString::fromLatin1(file));
}

ZuvoController* phoneController(QQuickItem* context) {
    if (!context) return nullptr;
    auto* scope = qobject_cast<ZuvoScopeAttached*>(qmlAttachedPropertiesObject<ZuvoScope>(context, true));
    return scope ? scope->controller() : nullptr;
}

QQuickItem* sheetParent(QQuickItem* context) {
    auto* navigator = PhoneNavigator::current();
    // A context in another window is not given this stack, which would show its sheet in the wrong
    // window; a null context accepts the stack whatever its window.
    if (navigator && navigator->stack() && (!context || navigator->stack()->window() == context->window()))
        return navigator->stack();
    return context;
}

PhoneNavigator::PhoneNavigator(QObject* parent) : QObject(parent) {
    currentNavigator() = this;
}

PhoneNavigator::~PhoneNavigator() {
    for (auto& [page, result] : m_results)
        result.complete(QVariant());
}

PhoneNavigator* PhoneNavigator::current() {
    return currentNavigator();
}

void PhoneNavigator::setStack(QQuickItem* stack) {
    if (m_stack == stack) return;
    m_stack = stack;
    Q_EMIT stackChanged();
}

QQuickItem* PhoneNavigator::currentItem() const {
    return m_stack ? m_stack->property("currentItem").value<QQuickItem*>() : nullptr;
}

int PhoneNavigator::depth() const {
    return m_stack ? m_stack->property("depth").toInt() : 0;
}

QQuickItem* PhoneNavigator::pushItem(const QVariant& page, const QVariantMap& properties) {
    if (!m_stack) return nullptr;
    QVariant pushed;
    QMetaObject::invokeMethod(m_stack, "pushPage", Q_RETURN_ARG(QVariant, pushed), Q_ARG(QVariant, page),
                              Q_ARG(QVariant, QVariant(properties)));
    auto* item = pushed.value<QQuickItem*>();
    if (!item) return nullptr;
    m_results.emplace(item, Completion<QVariant>());
    // A page that goes without a pop (removed or destroyed with the stack) completes empty.
    connect(item, &QObject::destroyed, this, [this, item] { finish(item, QVariant()); });
    return item;
}

QCoro::Task<QVariant> PhoneNavigator::push(const QVariant& page, const QVariantMap& properties) {
    auto* item = pushItem(page, properties);
    if (!item) co_return QVariant();
    // Taken as a copy because finish erases the map entry before it completes; the copies share
    // one result, so this one still wakes.
    auto result = m_results.at(item);
    co_return co_await result;
}

QCoro::Task<QVariant> PhoneNavigator::pushAfterFirst(const QVariant& page, const QVariantMap& properties) {
    popToFirst();
    auto pushing = push(page, properties);
    co_return co_await std::move(pushing);
}

void PhoneNavigator::open(const QVariant& page, bool afterFirst) {
    auto waiting = [](QCoro::Task<QVariant> pushed) -> QCoro::Task<void> { co_await std::move(pushed); };
    spawn(waiting(afterFirst ? pushAfterFirst(page) : push(page)), "page");
}

void PhoneNavigator::finish(QQuickItem* page, const QVariant& result) {
    const auto it = m_results.find(page);
    if (it == m_results.end()) return;
    auto completion = it->second;
    // Erased first, so the page's later destroyed signal finds nothing and cannot complete the
    // same push twice.
    m_results.erase(it);
    completion.complete(result);
}

void PhoneNavigator::finishAbove(int keep) {
    // Pages from the top down to the one at `keep` (0-based) complete without a value.
    for (int index = depth() - 1; index >= keep; --index) {
        QVariant page;
        QMetaObject::invokeMethod(m_stack, "pageAt", Q_RETURN_ARG(QVariant, page), Q_ARG(QVariant, index));
        finish(page.value<QQuickItem*>(), QVariant());
    }
}

void PhoneNavigator::pop(const QVariant& result) {
    if (!m_stack || depth() <= 1) return;
    // Read before popPage, after which another page is on top.
    auto* top = currentItem();
    QMetaObject::invokeMethod(m_stack, "popPage");
    finish(top, result);
}

void PhoneNavigator::popToFirst() {
    if (!m_stack || depth() <= 1) return;
    // The pages have to be completed while pageAt can still find them; with a depth of 4 this
    // covers indexes 3, 2 and 1.
    finishAbove(1);
    QMetaObject::invokeMethod(m_stack, "popToFirstPage");
}

} // namespace zuvo
