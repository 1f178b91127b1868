#pragma once

// The wrapper of a TV panel that drops a held select key's repeats.

#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>
#include <QtQml/qqmlregistration.h>

namespace zuvo {

// Wraps a panel: a held select key's repeats that reach the panel are dropped, so only a fresh press
// presses one of its buttons, never the hold that opened it. It takes no focus itself.
class NoSelectRepeats : public QQuickItem {
    Q_OBJECT
    QML_ELEMENT
public:
    explicit NoSelectRepeats(QQuickItem* parent = nullptr);
    ~NoSelectRepeats() override;
    bool eventFilter(QObject* watched, QEvent* event) override;

protected:
    void itemChange(ItemChange change, const ItemChangeData& value) override;

private:
    QPointer<QQuickWindow> m_window;
};

} // namespace zuvo
