/*
 * Builds a button above a list of channel numbers and turns the list's selection into 0-based
 * rows. The button, like a click in the list, changes only the list's selection; the list's own
 * signal then leads to selectionChanged, which refills selected_channels and passes it on with
 * selectedChannelsChanged.
 */
#include "graphs/channelselector.h"

#include <QCoreApplication>
#include <QEvent>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

#include "shell/helpers.h"

ChannelSelector::ChannelSelector(QWidget* parent) : QWidget(parent) {
    if (objectName().isEmpty()) setObjectName("ChannelSelector");
    resize(85, 389);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    verticalLayout = new QVBoxLayout(this);
    verticalLayout->setSpacing(6);
    verticalLayout->setContentsMargins(6, 6, 6, 6);
    pushButton_All = new QPushButton(this);
    pushButton_All->setObjectName("pushButton_All");
    pushButton_All->setMinimumWidth(32);
    verticalLayout->addWidget(pushButton_All);
    listWidget_Channels = new QListWidget(this);
    listWidget_Channels->setObjectName("listWidget_Channels");
    listWidget_Channels->setEnabled(true);
    listWidget_Channels->setSelectionMode(QAbstractItemView::ExtendedSelection);
    verticalLayout->addWidget(listWidget_Channels);
    // Sets the button's text, so the button must exist by now; changeEvent calls the same method
    // again on a language change.
    retranslate();
    connect(listWidget_Channels, &QListWidget::itemSelectionChanged, this, &ChannelSelector::selectionChanged);
    connect(pushButton_All, &QPushButton::pressed, this, &ChannelSelector::selectAll);
}

void ChannelSelector::retranslate() {
    setWindowTitle(QCoreApplication::translate("ChannelSelector", "Form"));
    pushButton_All->setText(QCoreApplication::translate("ChannelSelector", "All"));
}

void ChannelSelector::changeEvent(QEvent* e) {
    QWidget::changeEvent(e);
    if (e->type() == QEvent::LanguageChange) retranslate();
}

void ChannelSelector::setChannelCount(int n) {
    listWidget_Channels->clear();
    const QFont font("Courier New", 10);
    for (int i = 1; i <= std::min(n, max_channel_count); ++i) {
        // The list given as parent takes the item in and owns it, so no addItem follows and
        // clear() deletes it.
        auto* item = new QListWidgetItem(QString::number(i), listWidget_Channels);
        item->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
        item->setFont(font);
    }
}

void ChannelSelector::selectAll() { listWidget_Channels->selectAll(); }

void ChannelSelector::selectionChanged() {
    selected_channels.clear();
    // Qt does not sort these indexes, so the rows need not ascend; row 0 is the item "1".
    for (const QModelIndex& index : listWidget_Channels->selectionModel()->selectedIndexes())
        selected_channels.push_back(index.row());
    emit selectedChannelsChanged(selected_channels);
}
