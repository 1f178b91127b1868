#pragma once

// The TV's page stack: full-screen pages made from the route table under their route names, each
// fading in when pushed and out when it leaves. The first page stays; any page above it can be
// popped, or removed wherever it stands. The back key pops the top page unless that page refuses.
//
// A page is a QML file of the Zuvo.Tv module named in the route table (`tvPageFile`); a route whose
// page is not there yet shows `TvBarePage`, which names the route. Pages are given, as initial
// properties, the arguments of their route (see `tvRouteArguments` and `TvPages::showOffer`).
//
// A page refuses the back key by declaring `property bool canGoBack: false`; it is then told through
// its function `backRefused()` when it has one. Pages reach their stack through the attached
// `TvPages.stack` (push, pop, remove, isTop, faceChanged).
//
// The remote needs a focused control on the page it sees: whenever a page becomes the top page
// (pushed, popped to, or showing another face), it takes the focus, and once the frame that shows it
// is drawn, a focus that is still lost goes to its initial control: what its function
// `initialFocus()` returns when it has one, else its first control in tab order. A page beneath the
// top one never keeps the focus: whatever gives it the focus, the top page takes it back at once.
//
// The stack's window reads the keyboard as the remote (`TvKeyFilter`): a held key is one press with
// its repeats, however the platform reported them.

#include <map>
#include <memory>
#include <vector>

#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>
#include <QUrl>
#include <QtQml/qqml.h>

#include <qcoro/qcorotask.h>

#include "zuvo/app/controller.h"
#include "zuvo/ui/tv/focus_keeper.h"
#include "zuvo/ui/tv/keys.h"
#include "zuvo/ui/tv/media.h"
#include "zuvo_core/src/events.h"

class QQmlComponent;
class QVariantAnimation;

namespace zuvo {

class AncestorWatch;
class TvPagesAttached;

// The QML file (in the Zuvo.Tv module) of the page a route name shows; empty while that page does
// not exist yet, which shows the bare page.
QString tvPageFile(const QString& name);
// The URL of the page a route name shows: its file from the route table, else the bare page.
QUrl tvPageUrl(const QString& name);
// The route name and initial properties of an open plan's page:
//   "photo":   photos (std::vector<ReceivedItem>), index (int)
//   "video":   item (ReceivedItem)
//   "install": item (ReceivedItem)
//   "saved":   items (std::vector<ReceivedItem>)
// Items travel as QVariants of the C++ types; `receivedItemOf` and `receivedItemsOf` read them back.
QString routeNameOf(const OpenPlan& plan);
QVariantMap tvRouteArguments(const OpenPlan& plan);
// An item as a page was given it: a ReceivedItem QVariant; none for anything else.
std::optional<ReceivedItem> receivedItemOf(const QVariant& value);
std::vector<ReceivedItem> receivedItemsOf(const QVariant& value);

class TvPages : public QQuickItem, public TvPageStack {
    Q_OBJECT
    QML_ELEMENT
    // The page at the bottom, made when the stack completes; it is never popped.
    Q_PROPERTY(QQmlComponent* firstPage READ firstPage WRITE setFirstPage NOTIFY firstPageChanged)
    Q_PROPERTY(int depth READ depth NOTIFY pagesChanged)
    Q_PROPERTY(QQuickItem* topPage READ top NOTIFY pagesChanged)
    // The route names of the pages, from the first up ("root" for the first page).
    Q_PROPERTY(QStringList names READ names NOTIFY pagesChanged)
    QML_ATTACHED(zuvo::TvPagesAttached)
public:
    explicit TvPages(QQuickItem* parent = nullptr);
    ~TvPages() override;

    QQmlComponent* firstPage() const { return m_firstPage; }
    void setFirstPage(QQmlComponent* component);
    int depth() const { return int(m_pages.size()); }
    QQuickItem* top() const { return m_pages.empty() ? nullptr : m_pages.back().page.data(); }
    QStringList names() const;
    // Whether the first page has been made.
    bool built() const { return !m_pages.empty(); }

    // Pushes the page of route `name` with its arguments; returns it, or null when it could not be
    // made.
    Q_INVOKABLE QQuickItem* push(const QString& name, const QVariantMap& arguments = {});
    // Pushes a page made from `page` under the route name `name`.
    Q_INVOKABLE QQuickItem* pushPage(QQmlComponent* page, const QString& name,
                                     const QVariantMap& arguments = {});
    // Pushes and completes when the page has left the stack (popped or removed).
    QCoro::Task<void> pushUntilGone(QString name, QVariantMap arguments = {});
    // Pops the top page; the first page stays.
    Q_INVOKABLE void pop();
    // Pops every page above the first.
    Q_INVOKABLE void popToFirst();
    // The page shows another face (the root's pairing and home): its initial control takes the focus
    // when the focus is lost.
    Q_INVOKABLE void faceChanged(QQuickItem* page);
    // Removes `page` wherever it stands above the first page; only the top one fades out.
    Q_INVOKABLE void remove(QQuickItem* page);
    Q_INVOKABLE bool isTop(QQuickItem* page) const;
    // The back key: pops the top page unless it refuses, which tells it. Whether a page was popped
    // or told.
    Q_INVOKABLE bool back();

    void pushPlan(const OpenPlan& plan) { push(routeNameOf(plan), tvRouteArguments(plan)); }
    // The offer's page (argument `offer`: a std::shared_ptr<IncomingOffer> QVariant), pushed once
    // the window has shown its first frame; completes when the page has left the stack.
    QCoro::Task<void> showOffer(std::shared_ptr<IncomingOffer> offer);

    // TvPageStack
    QQuickItem* pageOf(const QQuickItem* item) const override;
    bool isTop(const QQuickItem* page) const override;

    // The stack `item` lies in, or null.
    static TvPages* of(const QQuickItem* item);
    static TvPagesAttached* qmlAttachedProperties(QObject* owner);

Q_SIGNALS:
    void firstPageChanged();
    void pagesChanged();

protected:
    void componentComplete() override;
    void geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) override;
    void keyPressEvent(QKeyEvent* event) override;
    void itemChange(ItemChange change, const ItemChangeData& value) override;

private:
    struct Page {
        QPointer<QQuickItem> page;
        QString name;
        // What had the focus on the page below when this one was pushed.
        QPointer<QQuickItem> focusBelow;
        Waker gone;
    };

    QQuickItem* make(QQmlComponent& component, const QString& name, const QVariantMap& arguments);
    QQuickItem* place(QQuickItem* page, const QString& name);
    // Takes the page at `index` off the stack: the top one fades out, others go at once.
    void takeAt(std::size_t index);
    void fade(QQuickItem* page, double from, double to, std::chrono::milliseconds duration,
              std::function<void()> then);
    void showTop(const QPointer<QQuickItem>& focus);
    QCoro::Task<void> firstFrame();
    // The window's focus moved: one beneath the top page goes back to it, one lost on it is settled
    // after the frame.
    void focusMoved();
    // After the next frame, a focus still lost on the top page goes to its initial control.
    void settleAfterFrame();
    void settle();
    // The control a page starts with; null when it has none.
    static QQuickItem* initialControl(QQuickItem* page);
    // Gives the top page the focus: the control it last had, else its initial one.
    void focusTop();

    QPointer<QQmlComponent> m_firstPage;
    std::vector<Page> m_pages;
    // Pages fading out after they left the stack.
    std::vector<QPointer<QQuickItem>> m_leaving;
    bool m_framed = false;
    Waker m_framedWaker;
    QMetaObject::Connection m_frameWatch;
    QMetaObject::Connection m_focusWatch;
    // The control that last had the focus on the top page.
    QPointer<QQuickItem> m_topFocus;
    // The keyboard as the remote, on the window the pages are in: a held key is one press.
    TvKeyFilter m_keys;
    QPointer<QQuickWindow> m_keysWindow;
    bool m_settling = false;
    // Frames left in which a page's initial control may still be made.
    int m_settleTries = 0;
};

class TvPagesAttached : public QObject {
    Q_OBJECT
    // The page stack the item lies in, or null.
    Q_PROPERTY(zuvo::TvPages* stack READ stack NOTIFY stackChanged)
public:
    explicit TvPagesAttached(QObject* owner);
    TvPages* stack() const;

Q_SIGNALS:
    void stackChanged();

private:
    AncestorWatch* m_watch;
};

} // namespace zuvo

Q_DECLARE_METATYPE(zuvo::ReceivedItem)
Q_DECLARE_METATYPE(std::vector<zuvo::ReceivedItem>)
Q_DECLARE_METATYPE(std::shared_ptr<zuvo::IncomingOffer>)
