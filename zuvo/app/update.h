#pragma once

// The application's release checker: asks the web service for the newest release of this platform,
// through the group's client when paired and the public one otherwise, and reports a phase that the
// screens show. This build only reports; installing a newer release is not offered.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <QObject>
#include <QString>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include "zuvo/app/storage.h"
#include "zuvo_core/src/events.h"
#include "zuvo_core/src/update.h"

namespace zuvo {

// Screens switch on this order.
enum class UpdatePhase { idle, checking, upToDate, available, downloading, installing, needsPairing, failed };

class UpdateChecker : public QObject {
    Q_OBJECT
    Q_PROPERTY(int phase READ phaseIndex NOTIFY changed)
    Q_PROPERTY(QString version READ version NOTIFY changed)
    Q_PROPERTY(QString err READ errText NOTIFY changed)
    Q_PROPERTY(double progress READ progress NOTIFY changed)
public:
    using ClientProvider = std::function<std::shared_ptr<UpdateClient>()>;

    static constexpr const char* kCheckedAtKey = "updateCheckedAt";
    static constexpr const char* kPlatform = "macos";

    UpdateChecker(std::int64_t build, const QUrl& relay, std::shared_ptr<AppStorage> storage,
                  Clock clock = systemClock(), const WebTiming& timing = {}, QObject* parent = nullptr);

    std::int64_t build() const { return m_build; }
    QString platform() const { return QString::fromLatin1(kPlatform); }
    UpdatePhase phase() const { return m_phase; }
    const std::optional<ReleaseEntry>& entry() const { return m_entry; }
    double progress() const { return m_progress; }
    const std::optional<QString>& err() const { return m_err; }
    const std::shared_ptr<UpdateClient>& publicClient() const { return m_publicClient; }
    const std::shared_ptr<UpdateClient>& resultClient() const { return m_resultClient; }
    // The present result came from a group client.
    bool checkedPaired() const { return m_resultClient && m_resultClient->hasGroup(); }

    // Set by the application controller: gives the node's group client, none while unpaired.
    // The controller's three uses are virtual so that its tests can record them.
    virtual void setClientProvider(ClientProvider provider) { m_clientProvider = std::move(provider); }

    // Checks unless the last successful check is less than 24 hours old.
    virtual QCoro::Task<void> checkIfDue();
    // One check; does nothing while one runs. Never throws.
    virtual QCoro::Task<void> check();
    // Pairing gained: check again after a failure or before any result. Pairing lost: forget a result
    // that came through the group.
    virtual void pairingChanged(bool paired);
    // Nothing to install on this platform: completes at once and changes nothing.
    virtual QCoro::Task<void> downloadAndInstall();

    int phaseIndex() const { return int(m_phase); }
    QString version() const { return m_entry ? m_entry->version : QString(); }
    QString errText() const { return m_err.value_or(QString()); }

Q_SIGNALS:
    void changed();

protected:
    // Puts the checker in a phase and announces it, for subclasses that report phases of their own
    // (the screens' tests walk through every phase with one).
    void setPhase(UpdatePhase phase, double progress = 0, std::optional<QString> err = std::nullopt,
                  std::optional<ReleaseEntry> entry = std::nullopt);

private:
    std::int64_t m_build;
    std::shared_ptr<AppStorage> m_storage;
    ClientProvider m_clientProvider;
    std::shared_ptr<UpdateClient> m_publicClient;
    Clock m_clock;
    std::shared_ptr<UpdateClient> m_resultClient;
    UpdatePhase m_phase = UpdatePhase::idle;
    std::optional<ReleaseEntry> m_entry;
    double m_progress = 0;
    std::optional<QString> m_err;
};

} // namespace zuvo
