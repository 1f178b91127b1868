#pragma once

// Offers for the screen tests: received at a fixed time, expiring two minutes later, answered
// through counting actions that resolve them, on a clock that a test moves by hand.

#include <memory>
#include <optional>
#include <vector>

#include "zuvo_core/src/events.h"
#include "zuvo_core/src/node_offers.h"

namespace zuvo::offertest {

constexpr std::int64_t kNow = 1'800'000'000'000;

struct FakeClock {
    std::shared_ptr<std::int64_t> now = std::make_shared<std::int64_t>(kNow);
    Clock clock() const {
        return [now = now] { return *now; };
    }
};

inline TransferFile file(const QString& name, std::int64_t size,
                         std::optional<QString> folder = std::nullopt) {
    TransferFile f;
    f.name = name;
    f.size = size;
    f.path = folder;
    return f;
}

// An offer received now that expires in two minutes; answering resolves it and is counted.
struct TestOffer {
    std::shared_ptr<IncomingOffer> offer = std::make_shared<IncomingOffer>();
    std::shared_ptr<int> accepts = std::make_shared<int>(0);
    std::shared_ptr<int> declines = std::make_shared<int>(0);

    TestOffer(const QString& id, std::vector<TransferFile> files) {
        offer->id = id;
        offer->peerId = QStringLiteral("peer-") + id;
        offer->peerName = QStringLiteral("Studio Mac");
        offer->files = std::move(files);
        for (const auto& f : offer->files)
            offer->total += f.size;
        offer->receivedAt = kNow;
        offer->expiresAt = kNow + 120'000;
        IncomingOffer* raw = offer.get();
        offer->acceptAction = [raw, accepts = accepts]() -> QCoro::Task<TransferPtr> {
            ++*accepts;
            raw->internalResolve(OfferResolution::accepted);
            co_return TransferPtr();
        };
        offer->declineAction = [raw, declines = declines]() -> QCoro::Task<void> {
            ++*declines;
            raw->internalResolve(OfferResolution::declined);
            co_return;
        };
    }
};

inline std::vector<TransferFile> fiveInFolders() {
    return {file("IMG_0412.jpg", 2'400'000, "Lisbon trip"), file("IMG_0413.jpg", 2'100'000, "Lisbon trip"),
            file("IMG_0414.jpg", 1'900'000, "Lisbon trip"), file("map.pdf", 300'000, "Lisbon trip"),
            file("notes.txt", 4'000, "Lisbon trip")};
}

} // namespace zuvo::offertest
