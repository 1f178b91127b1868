#pragma once

// What the TV's transfer trackers follow, and what they share: one progress subscription and at most
// one linger timer per followed transfer, notifications that stop for good at `dispose`.

#include <functional>
#include <map>
#include <memory>
#include <vector>

#include <QObject>
#include <QTimer>

#include "zuvo/app/controller.h"
#include "zuvo/app/offer_queue.h"
#include "zuvo/app/received.h"

namespace zuvo {

// The controller as the TV application and its trackers read it.
class TvTransferSource : public OfferSource {
public:
    // The node snapshot's transfers, in order.
    virtual std::vector<TransferPtr> transfers() const = 0;
    virtual std::vector<std::shared_ptr<IncomingRetry>> incomingRetries() const = 0;
    virtual Stream<ReceivedItem>& received() = 0;
    // Newest first.
    virtual std::vector<ReceivedItem> history() const = 0;
    virtual bool hasActiveTransfers() const = 0;
};

class ControllerTransferSource : public TvTransferSource {
public:
    explicit ControllerTransferSource(ZuvoController& controller) : m_controller(controller) {}
    std::vector<TransferPtr> transfers() const override { return m_controller.transfers(); }
    std::vector<std::shared_ptr<IncomingRetry>> incomingRetries() const override {
        return m_controller.incomingRetries();
    }
    Subscription listenChanges(std::function<void()> listener) override {
        return m_controller.listenChanges(std::move(listener));
    }
    Stream<ReceivedItem>& received() override { return m_controller.received(); }
    std::vector<ReceivedItem> history() const override { return m_controller.history(); }
    bool hasActiveTransfers() const override { return m_controller.hasActiveTransfers(); }
    std::vector<std::shared_ptr<IncomingOffer>> openOffers() const override {
        return m_controller.openOffers();
    }

private:
    ZuvoController& m_controller;
};

// The entry of a transfer in a tracker's list (in the order the tracker met them), or null.
template <typename Entry> Entry* entryOf(std::vector<std::pair<QString, Entry>>& entries, const QString& id) {
    for (auto& [key, entry] : entries)
        if (key == id) return &entry;
    return nullptr;
}

class TvTransferTracker : public QObject {
    Q_OBJECT
public:
    ~TvTransferTracker() override;

    bool disposed() const { return m_disposed; }
    // Stops following; no listener hears from the tracker again.
    void dispose();

Q_SIGNALS:
    void changed();

protected:
    explicit TvTransferTracker(TvTransferSource& source, QObject* parent);

    // Tells the listeners, unless disposed.
    void notify();
    // Follows a transfer: each progress event goes to `onProgress`, its result to `onResult` (never
    // after `dispose`).
    void follow(const TransferPtr& transfer, std::function<void(const TransferProgress&)> onProgress,
                std::function<void(const TransferResult&)> onResult);
    // Runs `remove` for the transfer after `after`.
    void linger(const QString& id, std::chrono::milliseconds after, std::function<void()> remove);
    // Forgets the transfer's subscription and timer.
    void unfollow(const QString& id);
    virtual void disposeMore() {}

    TvTransferSource& m_source;
    Subscription m_changes;

private:
    std::map<QString, Subscription> m_progress;
    std::map<QString, std::unique_ptr<QTimer>> m_lingers;
    bool m_disposed = false;
};

} // namespace zuvo
