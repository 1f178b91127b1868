/*
 * Answers the controller's queries from public vectors and a flag, and tells listeners about
 * changes over one stream. The helpers edit a vector first and then add to `changes`, so a
 * listener that reads the lists in its callback finds the new state. A test that edits a field
 * directly has to add to `changes` itself. Received items travel on a stream of their own and
 * leave the history as it is.
 */
#pragma once

// A scripted controller for the TV's trackers and screens: its transfers, retries, changes, received
// items, history and open offers, as a test sets them.

#include <memory>
#include <vector>

#include "zuvo/ui/tv/tracker.h"

namespace zuvo {

// The controller's transfers, retries, changes and received items, as a test scripts them.
struct ScriptedSource : TvTransferSource {
    std::vector<TransferPtr> list;
    std::vector<std::shared_ptr<IncomingRetry>> retries;
    SyncStream<bool> changes;
    AsyncStream<ReceivedItem> items;

    std::vector<TransferPtr> transfers() const override { return list; }
    std::vector<std::shared_ptr<IncomingRetry>> incomingRetries() const override { return retries; }
    Subscription listenChanges(std::function<void()> listener) override {
        // The bool tells nothing; a listener has to read the lists again to learn what changed.
        return changes.listen([listener = std::move(listener)](bool) { listener(); });
    }
    Stream<ReceivedItem>& received() override { return items; }
    std::vector<ReceivedItem> historyItems;
    bool active = false;
    std::vector<std::shared_ptr<IncomingOffer>> offers;
    std::vector<ReceivedItem> history() const override { return historyItems; }
    bool hasActiveTransfers() const override { return active; }
    std::vector<std::shared_ptr<IncomingOffer>> openOffers() const override { return offers; }

    TransferHandle add(TransferDirection direction, const QString& id, std::int64_t size = 1000) {
        // One file of `size` bytes, so with the default of 1000 a progress of 400 is a bar of 0.4.
        auto handle = TransferHandle::create(
            direction, {{"holiday.jpg", size, "image/jpeg", std::nullopt, std::nullopt}}, id, {}, "peer-1",
            "den pc", std::nullopt);
        list.push_back(handle.transfer());
        changes.add(true);
        return handle;
    }
    void keepRetry(const TransferHandle& handle) {
        retries.push_back(std::make_shared<IncomingRetry>(IncomingRetry{handle.transfer(), nullptr}));
        changes.add(true);
    }
    void dropRetries() {
        retries.clear();
        changes.add(true);
    }
    void forget(const QString& id) {
        // A retry of the same transfer stays in `retries`; dropRetries() is what ends it.
        std::erase_if(list, [&](const TransferPtr& t) { return t->id() == id; });
        changes.add(true);
    }
    void receive(const QString& id, const QString& name = "holiday.jpg") {
        ReceivedItem item;
        // A bare transfer id becomes its first item's, "r1" giving "r1/0"; "T/2" is kept.
        item.id = id.contains('/') ? id : id + "/0";
        item.name = name;
        items.add(item);
    }
};

} // namespace zuvo
