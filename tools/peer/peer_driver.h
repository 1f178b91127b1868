#pragma once

// The command and event side of zuvo-peer: one JSON object per line in each direction.
//
// Commands arrive through `handleLine`; each runs on its own, so a long one (a pairing run waiting for
// the other device) never holds up the next. Events go to standard output, one compact object per line,
// flushed at once, so that a test driving the process sees each one as soon as it happens.

#include <map>
#include <memory>
#include <vector>

#include <QByteArray>
#include <QObject>
#include <QString>

#include "zuvo_core/src/events.h"
#include "zuvo_core/src/model.h"
#include "zuvo_core/src/node.h"
#include "zuvo_core/src/node_join.h"

namespace zuvo {

struct IncomingOffer;

// The word of an enumeration value as the core prints it: "ConnectionStatus.waitingToRetry" gives
// "waitingToRetry"; a text without a dot stays as it is.
QString enumWord(const QString& printed);

class PeerDriver : public QObject {
    Q_OBJECT
public:
    // Writes events with `out` (one object each); the default prints a line on standard output.
    using Output = std::function<void(const Json&)>;

    PeerDriver(ZuvoNode& node, Output out, QObject* parent = nullptr);
    ~PeerDriver() override;

    // Subscribes to the node's streams and reports the starting status. Call once, after `init`.
    void start();

    // One command line. Blank lines are ignored; anything else that is not a command gives an "error".
    void handleLine(const QByteArray& line);

    // Standard input ended: behaves like "quit".
    void inputEnded();

    static void printLine(const Json& event);

Q_SIGNALS:
    // "quit" has disconnected the node; the program ends with `code`.
    void finished(int code);

private:
    struct Tracked {
        TransferPtr transfer;
        Subscription progress;
        std::int64_t lastReport = 0; // ms, monotonic
        std::optional<TransferProgress> held;
        std::shared_ptr<QTimer> timer;
        bool ended = false;
        // Every path the transfer took, in order, and the one last reported.
        std::vector<TransferPath> route;
        std::optional<TransferPath> reportedPath;
    };

    QCoro::Task<void> run(Json command);
    QCoro::Task<void> dispatch(const Json& command);
    QCoro::Task<void> showCode();
    QCoro::Task<void> join(QString code);
    QCoro::Task<void> send(QString peer, std::vector<QString> paths);
    QCoro::Task<void> accept(QString offerId);
    QCoro::Task<void> decline(QString offerId);
    QCoro::Task<void> cancel(QString transferId);
    QCoro::Task<void> askFirst(QString peer, bool on);
    QCoro::Task<void> quit();

    void onChange();
    void onOffer(const std::shared_ptr<IncomingOffer>& offer);
    void track(const TransferPtr& transfer, bool announceIncoming);
    void onProgress(const QString& key, const TransferProgress& progress);
    void report(Tracked& tracked, const TransferProgress& progress);
    void finish(const QString& key, const TransferResult& result);
    void emitStatus();
    Json peersEvent() const;
    void emitJoin(const JoinResult& result);

    ZuvoNode& m_node;
    Output m_out;
    std::vector<Subscription> m_subscriptions;
    std::optional<ConnectionStatus> m_lastStatus;
    std::string m_lastPeers;
    std::map<QString, Tracked> m_transfers; // by direction and identifier
    std::map<QString, std::shared_ptr<IncomingOffer>> m_offers;
    std::vector<std::function<void()>> m_joinCancels;
    bool m_quitting = false;
};

} // namespace zuvo
