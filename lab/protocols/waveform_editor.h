// The epoch waveform editor: a table of epochs (one column each) with a
// drop-down type editor in its first row, the analog source and holding
// choices and the digital-output options. It shows a WaveformDefinition.
#pragma once

#include <QItemDelegate>
#include <QTableWidget>
#include <QWidget>
#include <memory>

#include "protocols/waveform_definition.h"

namespace Ui {
class WaveformEditor;
}

class WaveformTable : public QTableWidget {
    Q_OBJECT
public:
    using QTableWidget::QTableWidget;
    ~WaveformTable() override = default;

    // Row 0 (the epoch types) edited through a ComboBoxDelegate owned by the table.
    void installTypeDelegate();
};

// Edits an epoch type through a combo box of the seven type texts.
class ComboBoxDelegate : public QItemDelegate {
    Q_OBJECT
public:
    using QItemDelegate::QItemDelegate;
    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    void setEditorData(QWidget* editor, const QModelIndex& index) const override;
    void setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const override;
    void updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option,
                              const QModelIndex& index) const override;
};

class WaveformEditor : public QWidget {
    Q_OBJECT
public:
    explicit WaveformEditor(QWidget* parent = nullptr);
    ~WaveformEditor() override;

    // Sets the group checks, source, holding choice and the Type cells of the
    // record's epochs (epochs beyond the table's columns are not shown).
    void loadWaveform(const WaveformDefinition& definition);

private:
    std::unique_ptr<Ui::WaveformEditor> ui;
};
