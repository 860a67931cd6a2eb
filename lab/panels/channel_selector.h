// List of channels with an "All" button; reports the selected rows (from 0)
// whenever the selection changes.
#pragma once

#include <QWidget>
#include <vector>

class QListWidget;
class QPushButton;

class PanelChannelSelector : public QWidget {
    Q_OBJECT
public:
    explicit PanelChannelSelector(QWidget* parent = nullptr);
    ~PanelChannelSelector() override;

    // Rebuilds the list with channels "1" .. count; nothing selected.
    void setChannelCount(int count);
    int channelCount() const;
    void selectAll();
    // Selects exactly these rows (others cleared); one signal at the end.
    void setSelectedChannels(const std::vector<int>& channels);
    std::vector<int> selectedChannels() const;

    QListWidget* listWidget() const { return list; }
    QPushButton* allButton() const { return all_button; }

signals:
    void selectedChannelsChanged(std::vector<int>& selected_channels);

private slots:
    void emitSelection();

private:
    QPushButton* all_button;
    QListWidget* list;
    bool quiet = false;
};
