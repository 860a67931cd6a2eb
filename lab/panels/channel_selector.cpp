/*
 * Shows a list of channels and reports the selection as row numbers counted from 0, while the
 * labels count from 1. Each change of selection ends in emitSelection, which reads the list back
 * and emits one vector. Methods that change many items raise quiet first, then lower it and call
 * emitSelection themselves.
 */
#include "panels/channel_selector.h"

#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>

PanelChannelSelector::PanelChannelSelector(QWidget* parent) : QWidget(parent) {
    if (objectName().isEmpty()) setObjectName(QStringLiteral("ChannelSelector"));
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(6);
    layout->setContentsMargins(6, 6, 6, 6);
    all_button = new QPushButton(QStringLiteral("All"), this);
    all_button->setObjectName(QStringLiteral("pushButton_All"));
    list = new QListWidget(this);
    list->setObjectName(QStringLiteral("listWidget_Channels"));
    list->setSelectionMode(QAbstractItemView::ExtendedSelection);
    layout->addWidget(all_button);
    layout->addWidget(list);
    connect(all_button, &QPushButton::clicked, this, &PanelChannelSelector::selectAll);
    connect(list, &QListWidget::itemSelectionChanged, this, &PanelChannelSelector::emitSelection);
}

PanelChannelSelector::~PanelChannelSelector() = default;

void PanelChannelSelector::setChannelCount(int count) {
    // With quiet up, signals raised during the rebuild go nowhere; listeners hear once, of an
    // empty selection.
    quiet = true;
    list->clear();
    for (int i = 0; i < count; ++i) list->addItem(QString::number(i + 1));
    quiet = false;
    emitSelection();
}

int PanelChannelSelector::channelCount() const { return list->count(); }

void PanelChannelSelector::selectAll() {
    quiet = true;
    list->selectAll();
    quiet = false;
    emitSelection();
}

void PanelChannelSelector::setSelectedChannels(const std::vector<int>& channels) {
    quiet = true;
    list->clearSelection();
    // Rows outside the list give a null item and are skipped: {0, 9} on four channels selects row
    // 0 only.
    for (int c : channels)
        if (QListWidgetItem* item = list->item(c)) item->setSelected(true);
    quiet = false;
    emitSelection();
}

std::vector<int> PanelChannelSelector::selectedChannels() const {
    std::vector<int> rows;
    for (int i = 0; i < list->count(); ++i)
        if (list->item(i)->isSelected()) rows.push_back(i);
    return rows;
}

void PanelChannelSelector::emitSelection() {
    if (quiet) return;
    std::vector<int> rows = selectedChannels();
    // The reference is to a local vector, so a receiver that keeps the rows has to copy them.
    emit selectedChannelsChanged(rows);
}
