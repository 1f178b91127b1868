/*
 * Turns the loosely typed arguments of a popup request into typed content, key by key. A value
 * that cannot be read falls back on its own, so one bad key leaves the others intact.
 */
#include "host/popup_content.h"

#include "host/channel_args.h"

namespace zuvo::host {

ReceivedPopupContent ReceivedPopupContent::fromArguments(const QVariant& arguments) {
    const QVariantMap map = argumentMap(arguments);
    const auto text = [&](const char* key, const QString& fallback) {
        return stringArgument(map, QString::fromLatin1(key)).value_or(fallback);
    };
    ReceivedPopupContent c;
    const auto id = stringArgument(map, QStringLiteral("id"));
    // Not `value_or`, which would make a UUID even when an id was sent.
    c.id = id ? *id : newUuidText();
    // The fallback is the field's initial value, so default texts are kept in the struct alone.
    c.title = text("title", c.title);
    c.subtitle = text("subtitle", c.subtitle);
    c.paths = stringListArgument(map, QStringLiteral("paths")).value_or(QStringList());
    c.previews = stringListArgument(map, QStringLiteral("previews")).value_or(QStringList());
    c.icon = stringArgument(map, QStringLiteral("icon"));
    c.openLabel = text("openLabel", c.openLabel);
    c.revealLabel = text("revealLabel", c.revealLabel);
    c.closeLabel = text("closeLabel", c.closeLabel);
    c.seconds = numberArgument(map, QStringLiteral("seconds")).value_or(c.seconds);
    return c;
}

} // namespace zuvo::host
