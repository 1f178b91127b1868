// A window that starts a drag when pressed, for tests of drop targets under a private X server:
//   zuvo-drag-source FILE...        drags the files (as local file URLs, in this order)
//   zuvo-drag-source --text TEXT    drags a text
//   zuvo-drag-source --still [--no-focus]
//                                   drags nothing: another program's window to click in; with
//                                   --no-focus a click does not give it the focus either (without a
//                                   window manager a Qt window takes the focus when clicked)
// It sits at (700, 100), 160 x 160, titled "drag source", and prints "ready" once it is shown and
// "pressed" when its drag starts and "done <action>" when it ends.

#include <cstdio>

#include <QApplication>
#include <QDrag>
#include <QMimeData>
#include <QMouseEvent>
#include <QUrl>
#include <QWidget>

namespace {

class Source : public QWidget {
public:
    explicit Source(QStringList arguments) : m_arguments(std::move(arguments)) {
        setWindowTitle(QStringLiteral("drag source"));
        setGeometry(700, 100, 160, 160);
    }

protected:
    void mousePressEvent(QMouseEvent*) override {
        if (m_arguments.value(0) == QStringLiteral("--still")) return;
        auto* mime = new QMimeData;
        if (m_arguments.value(0) == QStringLiteral("--text")) {
            mime->setText(m_arguments.value(1));
        } else {
            QList<QUrl> urls;
            for (const auto& path : m_arguments)
                urls << QUrl::fromLocalFile(path);
            mime->setUrls(urls);
        }
        std::printf("pressed\n");
        std::fflush(stdout);
        auto* drag = new QDrag(this);
        drag->setMimeData(mime);
        // What the window under the pointer last answered: the drop is made only if it accepted.
        QObject::connect(drag, &QDrag::actionChanged, this, [](Qt::DropAction accepted) {
            std::printf("action %d\n", int(accepted));
            std::fflush(stdout);
        });
        const Qt::DropAction action = drag->exec(Qt::CopyAction);
        std::printf("done %d\n", int(action));
        std::fflush(stdout);
    }
    void showEvent(QShowEvent*) override {
        std::printf("ready\n");
        std::fflush(stdout);
    }

private:
    QStringList m_arguments;
};

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    Source source(QApplication::arguments().mid(1));
    if (QApplication::arguments().contains(QStringLiteral("--no-focus")))
        source.setWindowFlag(Qt::WindowDoesNotAcceptFocus);
    source.show();
    return app.exec();
}
