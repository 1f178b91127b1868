#pragma once

// A transfer route that keeps what is sent on it, for tests that play the peer by hand.

#include <string>
#include <vector>

#include "zuvo_core/src/transfer_route.h"

namespace zuvo::test {

class RecordingRoute : public TransferRoute {
public:
    explicit RecordingRoute(TransferPath path = TransferPath::relay) : m_path(path) {}

    TransferPath path() const override { return m_path; }
    bool isOpen() const override { return true; }
    bool sendControl(const Json& message) override {
        controls.push_back(message);
        return true;
    }
    bool sendData(const QByteArray& frame) override {
        frames.push_back(QByteArray(frame.constData(), frame.size()));
        return true;
    }

    // The control messages of one type, in the order sent.
    std::vector<Json> of(const std::string& type) const {
        std::vector<Json> out;
        for (const auto& c : controls)
            if (c.value("t", "") == type) out.push_back(c);
        return out;
    }

    std::vector<Json> controls;
    std::vector<QByteArray> frames;

private:
    TransferPath m_path;
};

} // namespace zuvo::test
