#pragma once

// The desktop's "Send with zuvo" entry: a desktop entry that runs the program with "--send" and the
// chosen files. It lists no file types: a listed type would make it a candidate default opener, and
// where no default is set (folders, unknown types) the opener would run it and send a received item
// straight back. It is hidden from menus; file managers and `gio launch` start it by its name.

#include <QString>

namespace zuvo::host {

// The entry's file name, installed in the applications folder of the data folders.
inline constexpr const char* kSendEntryName = "ex.zuvo.app.send.desktop";

// The entry's exact text for `program` (an absolute path), each line ended by a line feed.
QString sendWithEntry(const QString& program);

} // namespace zuvo::host
