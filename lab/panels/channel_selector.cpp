#include "panels/channel_selector.h"

#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>

ChannelSelector::ChannelSelector(QWidget* parent) : QWidget(parent) {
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
    connect(all_button, &QPushButton::clicked, this, &ChannelSelector::selectAll);
    connect(list, &QListWidget::itemSelectionChanged, this, &ChannelSelector::emitSelection);
}

ChannelSelector::~ChannelSelector() = default;

void ChannelSelector::setChannelCount(int count) {
    quiet = true;
    list->clear();
    for (int i = 0; i < count; ++i) list->addItem(QString::number(i + 1));
    quiet = false;
    emitSelection();
}

int ChannelSelector::channelCount() const { return list->count(); }

void ChannelSelector::selectAll() {
    quiet = true;
    list->selectAll();
    quiet = false;
    emitSelection();
}

void ChannelSelector::setSelectedChannels(const std::vector<int>& channels) {
    quiet = true;
    list->clearSelection();
    for (int c : channels)
        if (QListWidgetItem* item = list->item(c)) item->setSelected(true);
    quiet = false;
    emitSelection();
}

std::vector<int> ChannelSelector::selectedChannels() const {
    std::vector<int> rows;
    for (int i = 0; i < list->count(); ++i)
        if (list->item(i)->isSelected()) rows.push_back(i);
    return rows;
}

void ChannelSelector::emitSelection() {
    if (quiet) return;
    std::vector<int> rows = selectedChannels();
    emit selectedChannelsChanged(rows);
}
