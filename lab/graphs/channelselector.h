// A narrow list of channel numbers with an "All" button; its selection (the
// 0-based rows) decides which channels a graph or a setting addresses.
#pragma once

#include <QWidget>

#include <vector>

class QListWidget;
class QPushButton;
class QVBoxLayout;

class ChannelSelector : public QWidget {
    Q_OBJECT
public:
    explicit ChannelSelector(QWidget* parent = nullptr);

    // Rebuilds the list with items "1" ... "n"; n <= 0 leaves it empty.
    void setChannelCount(int n);

    QVBoxLayout* verticalLayout;
    QPushButton* pushButton_All;
    QListWidget* listWidget_Channels;
    std::vector<int> selected_channels;

signals:
    void selectedChannelsChanged(std::vector<int>& selected_channels);

public slots:
    void selectAll();
    void selectionChanged();

protected:
    void changeEvent(QEvent* e) override;

private:
    void retranslate();
};
