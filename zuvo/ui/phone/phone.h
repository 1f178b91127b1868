#pragma once

// The phone shell's behaviour behind its QML: the page stack and the snack-bar messenger that every
// phone screen reaches through process-wide keys, `showNotice`, the phone's gallery setting, the root
// page's start and end, and what the home screen reads from the controller.

#include <map>
#include <memory>
#include <optional>

#include <QColor>
#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QTimer>
#include <QUrl>
#include <QVariant>

#include <qcoro/qcorotask.h>

#include "zuvo/app/controller.h"
#include "zuvo/app/gallery.h"
#include "zuvo/app/offer_queue.h"
#include "zuvo/app/storage.h"

namespace zuvo {

class LinkHost;

// The process-wide gallery setting the phone screens follow; true until loaded.
class PhoneSettings : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool gallery READ gallery NOTIFY galleryChanged)
public:
    static PhoneSettings& instance();
    bool gallery() const { return m_gallery; }

    static QCoro::Task<void> load(AppStorage& storage);
    // Changes the value at once (its listeners redraw), then stores it.
    static QCoro::Task<void> setGallery(AppStorage& storage, bool value);
    // Back to the unloaded value (tests).
    static void reset();

Q_SIGNALS:
    void galleryChanged();

private:
    void set(bool value);
    bool m_gallery = true;
};

// The phone's snack bar: one notice at a time; a new one replaces the one on screen at once and
// each stays its own time (3 s, or 5 s for an error). The newest messenger made is the one
// `PhoneApp.messengerKey` finds.
class PhoneMessenger : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString text READ text NOTIFY changed)
    Q_PROPERTY(bool error READ error NOTIFY changed)
    Q_PROPERTY(bool shown READ shown NOTIFY changed)
    // Counts the notices shown, so a view can tell a new notice of the same text.
    Q_PROPERTY(int serial READ serial NOTIFY changed)
public:
    explicit PhoneMessenger(QObject* parent = nullptr);
    ~PhoneMessenger() override;

    // The messenger of `PhoneApp.messengerKey`, or null.
    static PhoneMessenger* current();

    QString text() const { return m_text; }
    bool error() const { return m_error; }
    bool shown() const { return m_shown; }
    int serial() const { return m_serial; }
    // How long the notice on screen stays.
    std::chrono::milliseconds lasts() const { return m_timer.intervalAsDuration(); }

    Q_INVOKABLE void show(const QString& text, bool error);
    Q_INVOKABLE void hide();

Q_SIGNALS:
    void changed();

private:
    QString m_text;
    bool m_error = false;
    bool m_shown = false;
    int m_serial = 0;
    QTimer m_timer;
};

// A QML file of the phone's screens, by its file name.
QUrl phoneQml(const char* file);

// Shows one notice through the phone's messenger; nothing when there is none.
void showNotice(const QString& text, bool error = false);

// The controller of the scope above `context`, or null.
ZuvoController* phoneController(QQuickItem* context);
// Where sheets and dialogs asked for from `context` are placed: the page stack of its window, which
// outlives the page that asked; `context` itself without one.
QQuickItem* sheetParent(QQuickItem* context);

// The phone's page stack (a StackView of PhoneApp). Pages are pushed as QML components or URLs; each
// push completes with the value its page is popped with (an invalid value when popped without one
// or removed under another page). The newest navigator made is the one `PhoneApp.navigatorKey` finds.
class PhoneNavigator : public QObject {
    Q_OBJECT
    Q_PROPERTY(QQuickItem* stack READ stack WRITE setStack NOTIFY stackChanged)
public:
    explicit PhoneNavigator(QObject* parent = nullptr);
    ~PhoneNavigator() override;

    static PhoneNavigator* current();

    QQuickItem* stack() const { return m_stack; }
    void setStack(QQuickItem* stack);
    // The page on top; null without pages.
    QQuickItem* currentItem() const;
    int depth() const;

    QCoro::Task<QVariant> push(const QVariant& page, const QVariantMap& properties = {});
    // Removes every page above the first, then pushes.
    QCoro::Task<QVariant> pushAfterFirst(const QVariant& page, const QVariantMap& properties = {});
    // Pushes (above the first page only, with `afterFirst`) without waiting for the page's result.
    void open(const QVariant& page, bool afterFirst = false);
    Q_INVOKABLE void pop(const QVariant& result = {});
    Q_INVOKABLE void popToFirst();

Q_SIGNALS:
    void stackChanged();

private:
    QQuickItem* pushItem(const QVariant& page, const QVariantMap& properties);
    void finish(QQuickItem* page, const QVariant& result);
    void finishAbove(int depth);

    QPointer<QQuickItem> m_stack;
    std::map<QQuickItem*, Completion<QVariant>> m_results;
};

// What the phone's QML uses to move between pages: the pages by name, back, the links pages and the
// link host. One process-wide object for every engine.
class PhoneScreens : public QObject {
    Q_OBJECT
    Q_PROPERTY(zuvo::LinkHost* linkHost READ linkHost CONSTANT)
public:
    static PhoneScreens& instance();
    LinkHost* linkHost() const;

    // Pushes the page made from "<screen>.qml" of the phone's screens.
    Q_INVOKABLE void open(const QString& screen);
    // Pops the page on top.
    Q_INVOKABLE void back();
    Q_INVOKABLE void openLinks();
    Q_INVOKABLE void startLink(QQuickItem* context);
};

// The root page's life: at its start the controller's notices become snack bars, offers that need
// an answer are put to the user one at a time over the page stack, and the phone's settings load;
// at its end the offer queue is disposed and the subscriptions end. It also says which face the
// root shows.
class PhoneRootModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(zuvo::ZuvoController* controller READ controller WRITE setController NOTIFY controllerChanged)
    Q_PROPERTY(bool paired READ paired NOTIFY pairedChanged)
    // The cross-fade between the two faces, in milliseconds.
    Q_PROPERTY(int fadeMs READ fadeMs CONSTANT)
public:
    explicit PhoneRootModel(QObject* parent = nullptr);
    ~PhoneRootModel() override;

    ZuvoController* controller() const { return m_controller; }
    // Starts once, with the first controller.
    void setController(ZuvoController* controller);
    bool paired() const { return m_paired; }
    int fadeMs() const;
    OfferQueue* offerQueue() const { return m_queue.get(); }

    // A join link from the platform: a join payload opens the add-device page with it, over whatever
    // page is on top and whether the phone is paired or not; anything else is ignored without a word.
    void onLink(const std::optional<QString>& text);
    // The add-device page without a link ("Add device" on the home and the not-paired screen).
    Q_INVOKABLE void addDevice();

Q_SIGNALS:
    void controllerChanged();
    void pairedChanged();

private:
    void follow();

    QPointer<ZuvoController> m_controller;
    std::vector<Subscription> m_subscriptions;
    std::unique_ptr<OfferQueue> m_queue;
    QMetaObject::Connection m_changes;
    bool m_paired = false;
};

// The phone's icon (a Material icon name) for a MIME type.
QString mimeIcon(const QString& mime);

// The home screen's view of the controller, read again at every change.
class PhoneHomeModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(zuvo::ZuvoController* controller READ controller WRITE setController NOTIFY changed)
    Q_PROPERTY(QString status READ status NOTIFY changed)
    Q_PROPERTY(QString statusText READ statusText NOTIFY changed)
    Q_PROPERTY(QColor dotColor READ dotColor NOTIFY changed)
    Q_PROPERTY(bool showReconnect READ showReconnect NOTIFY changed)
    Q_PROPERTY(QVariantList devices READ devices NOTIFY changed)
    Q_PROPERTY(QVariantList transfers READ transfers NOTIFY changed)
    Q_PROPERTY(QVariantList retries READ retries NOTIFY changed)
    Q_PROPERTY(QVariantList failedSends READ failedSends NOTIFY changed)
    Q_PROPERTY(bool inProgress READ inProgress NOTIFY changed)
    Q_PROPERTY(QVariantList rows READ rows NOTIFY changed)
public:
    // The home shows at most this many received items.
    static constexpr int kRows = 30;

    explicit PhoneHomeModel(QObject* parent = nullptr);

    ZuvoController* controller() const { return m_controller; }
    void setController(ZuvoController* controller);

    QString status() const;
    QString statusText() const;
    QColor dotColor() const;
    bool showReconnect() const;
    QVariantList devices() const;
    QVariantList transfers() const;
    QVariantList retries() const;
    QVariantList failedSends() const;
    bool inProgress() const;
    QVariantList rows() const;

    // The dot colour and whether "Reconnect" shows, per connection status.
    static QColor dotColorOf(ConnectionStatus status);
    static bool reconnectShownFor(ConnectionStatus status);
    // "From <sender>, <size>, <when>".
    static QString rowLine(const ReceivedItem& item, const QDateTime& now);

    Q_INVOKABLE void reconnect();
    Q_INVOKABLE void cancelTransfer(const QString& id);
    Q_INVOKABLE void cancelRetry(const QString& id);
    Q_INVOKABLE void sendAgain(const QString& id);
    Q_INVOKABLE void dismissFailed(const QString& id);
    Q_INVOKABLE QString iconFor(const QString& mime) const { return mimeIcon(mime); }
    // The device's sheet, over `context`.
    Q_INVOKABLE void openDevice(QQuickItem* context, const QString& id);
    // A tap on a received row opens the item; a long press shows its sheet.
    Q_INVOKABLE void openRow(const QString& id);
    Q_INVOKABLE void showRowSheet(QQuickItem* context, const QString& id);

Q_SIGNALS:
    void changed();

private:
    QPointer<ZuvoController> m_controller;
    QMetaObject::Connection m_changes;
};

// Registers the phone's QML types and singletons (module "Zuvo", beside the shared ones).
void registerPhoneTypes();

} // namespace zuvo
