#pragma once

// What the TV's controls do behind their QML: which keys select, the press-and-hold detector of a
// focused control, the focus keeper that puts the focus back when the focused control goes, the
// TV's own notices and the toast layer that shows one notice at a time.

#include <functional>
#include <vector>

#include <QJSValue>
#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QTimer>
#include <QtQml/qqmlregistration.h>

#include "zuvo/app/controller.h"
#include "zuvo/ui/tv/keys.h"

class QKeyEvent;

namespace zuvo {

// Select, Return, numpad Enter and Space: the keys that press the focused control.
bool isSelectKey(int qtKey);

// For a key-down or key-repeat of one of the remote's keys, calls `onKey` with the logical key; the
// event is handled when `onKey` says so. Key-ups and other keys are not handled and call nothing.
bool handleTvKey(const QKeyEvent& event, const std::function<bool(TvKey)>& onKey);
// The logical key's name as the TV's QML screens read it ("up", "select", "contextMenu", ...).
QString tvKeyName(TvKey key);

// `TvKeys` in QML: the same for a QML key event, from a `Keys.onPressed` handler.
class TvKeysApi : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(TvKeys)
    QML_SINGLETON
public:
    using QObject::QObject;
    Q_INVOKABLE bool isSelectKey(int qtKey) const { return zuvo::isSelectKey(qtKey); }
    // `onKey` is called with the logical key's name and returns whether it took the key.
    Q_INVOKABLE bool handle(QObject* keyEvent, const QJSValue& onKey) const;
};

// The press-and-hold detector of one control. A select key released before the hold time taps, on
// the release; held for the hold time, or repeated by the keyboard, it holds once, and its release
// then does nothing. The context-menu key holds at once on key-down.
class SelectHold : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool down READ down NOTIFY stateChanged)
    Q_PROPERTY(bool fired READ fired NOTIFY stateChanged)
public:
    explicit SelectHold(QObject* parent = nullptr);
    ~SelectHold() override;

    bool down() const { return m_down; }
    bool fired() const { return m_fired; }

    // Whether the event was taken.
    bool handle(TvKey key, TvKeyPhase phase);
    bool handle(const QKeyEvent& event);
    // From QML's key handlers. A release the keyboard marks auto-repeat (X11 sends a held key as
    // release and press pairs) is not a key-up.
    Q_INVOKABLE bool handlePress(int qtKey, bool autoRepeat);
    Q_INVOKABLE bool handleRelease(int qtKey, bool autoRepeat);
    // Back to idle without a tap or a hold.
    Q_INVOKABLE void cancel();

Q_SIGNALS:
    void tap();
    void hold();
    void stateChanged();

private:
    bool handleKey(int qtKey, std::optional<TvKeyPhase> phase);
    void fire();

    QTimer m_timer;
    bool m_down = false;
    bool m_fired = false;
};

// The TV's page stack as the focus keeper asks it. The newest stack made is the current one.
class TvPageStack {
public:
    TvPageStack();
    virtual ~TvPageStack();
    TvPageStack(const TvPageStack&) = delete;
    TvPageStack& operator=(const TvPageStack&) = delete;

    // The page that holds `item`, or null when it lies on none of this stack's pages.
    virtual QQuickItem* pageOf(const QQuickItem* item) const = 0;
    virtual bool isTop(const QQuickItem* page) const = 0;

    static TvPageStack* current();
};

// Puts the focus back when it is lost (the focused control was removed, and nothing or only a
// focus scope has the focus), also when it was lost already as the keeper came: after the next
// frame, `preferred()` gets it, unless another page lies over the keeper's page by then.
class TvFocusKeeper : public QQuickItem {
    Q_OBJECT
    QML_ELEMENT
    // A function that returns the item to focus, or null.
    Q_PROPERTY(QJSValue preferred READ preferred WRITE setPreferred NOTIFY preferredChanged)
public:
    explicit TvFocusKeeper(QQuickItem* parent = nullptr);

    QJSValue preferred() const { return m_preferred; }
    void setPreferred(const QJSValue& preferred);

    // Whether the window's focus is lost.
    static bool lost(const QQuickWindow* window);

Q_SIGNALS:
    void preferredChanged();

protected:
    void itemChange(ItemChange change, const ItemChangeData& value) override;

private:
    void check();
    void restore();

    QJSValue m_preferred;
    QPointer<QQuickWindow> m_window;
    QMetaObject::Connection m_focusWatch;
    bool m_scheduled = false;
};

// Notices raised by the TV's own screens; the toast layer shows every one of them.
class TvNotices : public QObject {
    Q_OBJECT
    QML_ELEMENT
public:
    explicit TvNotices(QObject* parent = nullptr);
    AsyncStream<ZuvoNotice>& stream() { return m_stream; }
    // Adds a notice, unless the stream was closed.
    Q_INVOKABLE void post(const QString& text, bool error = false);
    void close() { m_stream.close(); }

private:
    AsyncStream<ZuvoNotice> m_stream;
};

// The toast layer's state: one notice at a time, of the controller's notices only the errors and of
// the TV's notices every one. A newer notice replaces the one on screen and stays its full time.
class TvToastsModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(zuvo::ZuvoController* controller READ controller WRITE setController NOTIFY sourcesChanged)
    Q_PROPERTY(zuvo::TvNotices* tvNotices READ tvNotices WRITE setTvNotices NOTIFY sourcesChanged)
    Q_PROPERTY(bool shown READ shown NOTIFY changed)
    Q_PROPERTY(QString text READ text NOTIFY changed)
    Q_PROPERTY(bool error READ error NOTIFY changed)
    // The cross-fade between two toasts, in milliseconds.
    Q_PROPERTY(int fadeMs READ fadeMs CONSTANT)
public:
    explicit TvToastsModel(QObject* parent = nullptr);
    ~TvToastsModel() override;

    ZuvoController* controller() const { return m_controller; }
    void setController(ZuvoController* controller);
    TvNotices* tvNotices() const { return m_tvNotices; }
    void setTvNotices(TvNotices* notices);
    // The two streams the toasts follow, each replacing the one followed before.
    void followControllerNotices(Stream<ZuvoNotice>& notices);
    void followTvNotices(Stream<ZuvoNotice>& notices);

    bool shown() const { return m_notice.has_value(); }
    QString text() const { return m_notice ? m_notice->text : QString(); }
    bool error() const { return m_notice && m_notice->error; }
    int fadeMs() const;

    void show(const ZuvoNotice& notice);
    // How long the toast on screen still stays.
    std::chrono::milliseconds remaining() const { return m_timer.remainingTimeAsDuration(); }

Q_SIGNALS:
    void sourcesChanged();
    void changed();

private:
    void hide();

    QPointer<ZuvoController> m_controller;
    QPointer<TvNotices> m_tvNotices;
    Subscription m_controllerSubscription;
    Subscription m_tvSubscription;
    std::optional<ZuvoNotice> m_notice;
    QTimer m_timer;
};

} // namespace zuvo
