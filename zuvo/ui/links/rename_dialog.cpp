/*
 * Asks for a new device name in a dialog and passes it to the controller only when it differs from
 * the current one. `renameDevice` does the waiting, while `renameTo` decides whether the answer
 * calls for a rename.
 */
#include "zuvo/ui/links/rename_dialog.h"

#include "zuvo/ui/widgets/dialogs.h"

namespace zuvo {

std::optional<QString> renameTo(const std::optional<QString>& answer, const QString& current) {
    if (!answer) return std::nullopt;
    // Trimming comes first: with "Mac" as the current name, both " Mac " and a few blanks give
    // none.
    const QString name = answer->trimmed();
    if (name.isEmpty() || name == current) return std::nullopt;
    return name;
}

QCoro::Task<void> renameDevice(QPointer<QQuickItem> context, QPointer<ZuvoController> controller,
                               QString title) {
    if (!controller || !context || !controller->hasNode()) co_return;
    auto asking = askInDialog(context, {QStringLiteral("Zuvo.Links"), QStringLiteral("RenameDialog")},
                              new DialogAnswer(title, controller->self().name, {}));
    const auto answer = co_await std::move(asking);
    // The name may have changed while the dialog was open: compare with the name of now.
    if (!controller) co_return;
    std::optional<QString> text;
    if (answer) text = answer->toString();
    const auto name = renameTo(text, controller->self().name);
    if (!name) co_return;
    auto renaming = controller->rename(*name);
    co_await std::move(renaming);
}

} // namespace zuvo
