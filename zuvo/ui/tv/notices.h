#pragma once

// The TV's own notices, which its screens post and its toast layer shows.

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include "zuvo/app/controller.h"

namespace zuvo {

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

} // namespace zuvo
