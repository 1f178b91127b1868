#pragma once

// The relay's share service in-process as a link's recipient meets it: the relay, its web service, the
// stored shares on a clock the test moves, the page a link opens, and the share client of one group.

#include <memory>

#include <QDateTime>

#include <gtest/gtest.h>

#include "tools/relay/relay_recipient.h"
#include "tools/relay/relay_server.h"
#include "tools/relay/relay_share.h"
#include "tools/relay/relay_web.h"
#include "zuvo_core/src/crypto.h"
#include "zuvo_core/src/events.h"
#include "zuvo_core/src/share.h"

namespace zuvo::relay::test {

class ShareServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        clock.set(QDateTime::currentMSecsSinceEpoch());
        ASSERT_TRUE(relay.listen());
        client = ShareClient::forKeys(keys, relay.url());
    }

    ManualClock clock;
    RelayServer relay;
    RelayWeb web{relay};
    RelayShares stored{web, clock.clock()};
    RelayRecipients recipients{web, stored};
    GroupKeys keys = GroupKeys::derive(QByteArray(32, 'k'));
    std::shared_ptr<ShareClient> client;
};

} // namespace zuvo::relay::test
