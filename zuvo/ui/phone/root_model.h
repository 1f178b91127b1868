#pragma once

// The phone's root page: its start and end, and which face it shows.

#include <memory>
#include <optional>
#include <vector>

#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include "zuvo/app/controller.h"
#include "zuvo/app/offer_queue.h"

namespace zuvo {

// The root page's life: at its start the controller's notices become snack bars, offers that need
// an answer are put to the user one at a time over the page stack, and the phone's settings load;
// at its end the offer queue is disposed and the subscriptions end. It also says which face the
// root shows.
class PhoneRootModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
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

} // namespace zuvo
