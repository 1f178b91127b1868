#include "zuvo/shells/phone/file_picker.h"
#include "zuvo/shells/phone/screen_scanner.h"
#include "zuvo/shells/program.h"

// The phone shell in a portrait desktop window; an argument is a join link to pair with.
int main(int argc, char** argv) {
    return zuvo::runShellProgram(
        zuvo::Shell::phone, {QStringLiteral("Zuvo.Phone"), QStringLiteral("PhoneAppRoot")}, argc, argv,
        [](QQuickView&) {
            zuvo::FilePicker::setInstance(std::make_shared<zuvo::DialogFilePicker>());
            // The phone's camera looks at this desktop's screen.
            zuvo::CodeScanner::setFactory([] { return std::make_unique<zuvo::ScreenScanner>(); });
            return std::shared_ptr<void>();
        });
}
