/*
 * Builds the TvAppState once, whatever order QML sets the properties in. Both setters and
 * componentComplete() call start(), which returns early until the component is complete and has a
 * controller, and again once a state exists.
 */
#include "zuvo/ui/tv/app_model.h"

namespace zuvo {

TvAppModel::TvAppModel(QObject* parent) : QObject(parent) {}

TvAppModel::~TvAppModel() {
    // The state goes first, while the source and the navigation it was given still exist.
    m_state.reset();
}

void TvAppModel::setController(ZuvoController* controller) {
    if (m_controller || !controller) return;
    m_controller = controller;
    start();
}

void TvAppModel::setPages(TvPages* pages) {
    if (m_pages == pages) return;
    m_pages = pages;
    m_navigation.setPages(pages);
    start();
}

void TvAppModel::componentComplete() {
    m_complete = true;
    start();
}

void TvAppModel::start() {
    if (m_state || !m_complete || !m_controller) return;
    m_source = std::make_unique<ControllerTransferSource>(*m_controller);
    m_state = std::make_unique<TvAppState>(*m_source, m_navigation, [] { tvKeepAwake(); });
    // The trackers exist from the start: the overlay shows them at once.
    m_state->incoming();
    m_state->outgoing();
    Q_EMIT started();
}

} // namespace zuvo
