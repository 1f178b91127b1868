/*
 * Turns posted text and its error flag into stream entries.
 */
#include "zuvo/ui/tv/notices.h"

namespace zuvo {

TvNotices::TvNotices(QObject* parent) : QObject(parent) {}

void TvNotices::post(const QString& text, bool error) {
    m_stream.add({text, error});
}

} // namespace zuvo
