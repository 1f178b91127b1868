#pragma once

// A scanner that tests feed: texts as captures, or pictures read as the platform's scanner reads its
// own (on the thread pool, handed back on the loop). Its factory keeps the last scanner made, so a
// test can feed the one a page created.

#include <QPointer>

#include "zuvo/ui/phone/scanner.h"

namespace zuvo::screentest {

class InjectedScanner : public CodeScanner {
public:
    // Starting fails.
    bool broken = false;
    int starts = 0;
    int stops = 0;

    // One capture holding these texts (a null string stands for a code without text).
    void feed(const QStringList& texts) {
        Capture capture;
        for (const auto& text : texts)
            capture.push_back(ScannedCode{text.isNull() ? std::nullopt : std::optional<QString>(text)});
        deliver(capture);
    }
    // A picture as the camera sees it; false while the one before is still being read.
    bool show(const QImage& picture) {
        return readOffLoop([picture] { return picture; });
    }
    using CodeScanner::reading;

    // Sets the process's scanner factory to make injected scanners until the returned guard goes.
    struct Installed {
        QPointer<InjectedScanner> last;
        int made = 0;
        bool broken = false;
        Installed() {
            CodeScanner::setFactory([this] {
                auto scanner = std::make_unique<InjectedScanner>();
                scanner->broken = broken;
                last = scanner.get();
                ++made;
                return scanner;
            });
        }
        ~Installed() { CodeScanner::setFactory(nullptr); }
        Installed(const Installed&) = delete;
        Installed& operator=(const Installed&) = delete;
    };

protected:
    bool begin() override {
        ++starts;
        return !broken;
    }
    void end() override { ++stops; }
};

} // namespace zuvo::screentest
